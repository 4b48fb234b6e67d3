#include "emulator/vendor/SmmCommunication.h"

#include <cstring>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/SystemTable.h"

namespace zkemu {
namespace {

constexpr uint64_t kSignature = 0x4D4D53554D454B5AULL;  // "ZKEMUSMM"

struct Handler {
  EFI_GUID guid;
  SmmHandler run;
};

struct Hub {
  Machine* machine = nullptr;
  InterfaceBlock<Hub, EFI_SMM_COMMUNICATION_PROTOCOL> block{};
  EFI_HANDLE handle = nullptr;
  std::vector<Handler> handlers;
};

Hub& TheHub() {
  static Hub hub;
  return hub;
}

EFI_STATUS EFIAPI Communicate(EFI_SMM_COMMUNICATION_PROTOCOL* self, VOID* buffer, UINTN* size) {
  Hub* hub = ServiceFrom<Hub>(self, kSignature);
  if (hub == nullptr || hub->machine == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Machine& machine = *hub->machine;
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
  const uint64_t total = size != nullptr ? *size : sizeof(EFI_SMM_COMMUNICATE_HEADER) + header->MessageLength;
  if (!SmmCommunication::InRegion(machine, reinterpret_cast<uintptr_t>(buffer), total)) {
    machine.Fault("SMM Communicate: buffer outside the SMM communication region");
    return EFI_ACCESS_DENIED;
  }
  if (total < sizeof(EFI_SMM_COMMUNICATE_HEADER) ||
      header->MessageLength > total - sizeof(EFI_SMM_COMMUNICATE_HEADER)) {
    machine.Fault("SMM Communicate: message length exceeds the communication size");
    return EFI_BAD_BUFFER_SIZE;
  }
  for (const Handler& handler : hub->handlers) {
    if (std::memcmp(&handler.guid, &header->HeaderGuid, sizeof(EFI_GUID)) == 0) {
      handler.run(reinterpret_cast<uint8_t*>(header + 1), header->MessageLength);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

void SmmCommunication::Attach(Machine& machine, const EFI_GUID& guid, SmmHandler handler) {
  Hub& hub = TheHub();
  // A new boot has a fresh handle database: the protocol (and every handler) goes in again.
  void* installed = nullptr;
  const bool present = hub.machine == &machine &&
                       !EFI_ERROR(machine.SystemTable()->BootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid,
                                                                                      nullptr, &installed)) &&
                       installed == &hub.block.table;
  if (!present) {
    hub.machine = &machine;
    hub.handlers.clear();
    hub.block.signature = kSignature;
    hub.block.owner = &hub;
    hub.block.table.Communicate = Communicate;
    hub.handle = nullptr;
    machine.InstallProtocol(&hub.handle, gEfiSmmCommunicationProtocolGuid, &hub.block.table);
  }
  hub.handlers.push_back({guid, std::move(handler)});
}

bool SmmCommunication::InRegion(Machine& machine, uint64_t address, uint64_t size) {
  const EFI_SYSTEM_TABLE* st = machine.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    if (std::memcmp(&entry.VendorGuid, &gSmmCommunicationRegionTableGuid, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    const auto* table = static_cast<const SMM_COMMUNICATION_REGION_TABLE*>(entry.VendorTable);
    const auto* first = reinterpret_cast<const uint8_t*>(table + 1);
    for (uint32_t k = 0; k < table->NumberOfEntries; ++k) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, first + k * table->DescriptorSize, sizeof(d));
      const uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
      if (address >= d.PhysicalStart && size <= end - d.PhysicalStart && address + size <= end) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace zkemu
