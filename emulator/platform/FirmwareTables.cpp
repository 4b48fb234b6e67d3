// Tables every DXE-phase firmware publishes: the DXE services table (its Dispatch recorded,
// the memory and I/O space services refused, as this machine has no GCD map to hand out) and
// the memory-type statistics.
//
// memory-types settings (scenario key memory-types:): [{type: 4, pages: 0x400}, ...]
#include <cstring>

#include "emulator/core/Bytes.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/Memory.h"
#include "platform/uefi/pi/DxeServices.h"

namespace zkemu {
namespace {

// The DXE services take no This pointer, so the functions below can reach the machine's trace only
// through a global. Install sets it and the destructor clears it.
Machine* gDxeMachine = nullptr;

// Records the name of the service called. Without a machine it does nothing, so the functions
// still return their status.
void Call(const std::string& what) {
  if (gDxeMachine != nullptr) {
    gDxeMachine->trace().Record({0, 0, 0, TraceKind::Call, "dxe-services", what, {{"service", what}}});
  }
}

// Like the other services that would change a memory or I/O space, this records the call and
// refuses it without looking at the arguments.
EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  Call("AddMemorySpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS*,
                                      EFI_HANDLE, EFI_HANDLE) {
  Call("AllocateMemorySpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  Call("FreeMemorySpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  Call("RemoveMemorySpace");
  return EFI_UNSUPPORTED;
}
// The descriptor lookups answer EFI_NOT_FOUND, as for an address that no known range covers. The
// caller's descriptor is not written.
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR*) {
  Call("GetMemorySpaceDescriptor");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  Call("SetMemorySpaceAttributes");
  return EFI_UNSUPPORTED;
}
// Neither the count nor the map pointer is written, so a caller must check the status before it
// uses them.
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN*, EFI_GCD_MEMORY_SPACE_DESCRIPTOR**) {
  Call("GetMemorySpaceMap");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  Call("AddIoSpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS*,
                                  EFI_HANDLE, EFI_HANDLE) {
  Call("AllocateIoSpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  Call("FreeIoSpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  Call("RemoveIoSpace");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR*) {
  Call("GetIoSpaceDescriptor");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN*, EFI_GCD_IO_SPACE_DESCRIPTOR**) {
  Call("GetIoSpaceMap");
  return EFI_UNSUPPORTED;
}
// Every driver of the machine is dispatched already; a call asks for nothing new.
EFI_STATUS EFIAPI Dispatch() {
  Call("Dispatch");
  return EFI_NOT_FOUND;
}
// Names no driver it could schedule, so each request ends in EFI_NOT_FOUND whatever handle and
// GUID are passed; Trust below does the same.
EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID*) {
  Call("Schedule");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID*) {
  Call("Trust");
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID*, UINTN, EFI_HANDLE*) {
  Call("ProcessFirmwareVolume");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  Call("SetMemorySpaceCapabilities");
  return EFI_UNSUPPORTED;
}

// Publishes the functions above as one configuration table. The table is a member, so the service
// must live as long as drivers may use the pointer.
class DxeServicesPart : public Service {
 public:
  void Install(Machine& machine) override {
    gDxeMachine = &machine;
    table_ = {};
    // The revision has the major number in the upper 16 bits and the minor in the lower, so this
    // is 1.70, or 0x00010046. The fourth value, the CRC, starts at 0.
    table_.Hdr = {DXE_SERVICES_SIGNATURE, (1u << 16) | 70u, sizeof(EFI_DXE_SERVICES), 0, 0};
    table_.AddMemorySpace = AddMemorySpace;
    table_.AllocateMemorySpace = AllocateMemorySpace;
    table_.FreeMemorySpace = FreeMemorySpace;
    table_.RemoveMemorySpace = RemoveMemorySpace;
    table_.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
    table_.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
    table_.GetMemorySpaceMap = GetMemorySpaceMap;
    table_.AddIoSpace = AddIoSpace;
    table_.AllocateIoSpace = AllocateIoSpace;
    table_.FreeIoSpace = FreeIoSpace;
    table_.RemoveIoSpace = RemoveIoSpace;
    table_.GetIoSpaceDescriptor = GetIoSpaceDescriptor;
    table_.GetIoSpaceMap = GetIoSpaceMap;
    table_.Dispatch = Dispatch;
    table_.Schedule = Schedule;
    table_.Trust = Trust;
    table_.ProcessFirmwareVolume = ProcessFirmwareVolume;
    table_.SetMemorySpaceCapabilities = SetMemorySpaceCapabilities;
    // Comes after the last pointer is set and while the CRC32 field still holds 0, as UEFI table
    // checksums require. A field changed after this line would make the CRC wrong.
    table_.Hdr.CRC32 = Crc32(&table_, sizeof table_);
    machine.InstallConfigurationTable(gEfiDxeServicesTableGuid, &table_);
  }
  // After this, a late call through one of the functions finds no machine and is just not
  // recorded.
  ~DxeServicesPart() override { gDxeMachine = nullptr; }

 private:
  EFI_DXE_SERVICES table_{};
};

// Publishes an array of memory types and page counts. It carries no length, so readers stop at the
// closing EfiMaxMemoryType entry.
class MemoryTypesPart : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    // An empty map counts as no settings and keeps the defaults. An empty list is different: it
    // passes on, clears the entries and leaves a table with only its end marker.
    if (!s || s.IsNull() || (s.IsMap() && s.size() == 0))
      return;
    RequireSequence(s, "memory-types");
    entries_.clear();
    for (const YAML::Node& item : s) {
      CheckKeys(item, {"type", "pages"}, "a memory-type entry");
      RequireKeys(item, {"type", "pages"}, "a memory-type entry");
      // EfiMaxMemoryType itself is refused because it marks the end of the table; as an entry it
      // would hide those after it.
      const auto type = static_cast<uint32_t>(ReadUint(item["type"], EfiMaxMemoryType - 1));
      // Entries keep their order and duplicates are not merged. {type: 4, pages: 0x400} means 1024
      // pages of 4 KiB, or 4 MiB.
      entries_.push_back({type, static_cast<uint32_t>(ReadUint(item["pages"], UINT32_MAX))});
    }
  }
  void Install(Machine& machine) override {
    // One more than the entries, for the end marker: the seven defaults need room for eight.
    const size_t size = (entries_.size() + 1) * sizeof(EFI_MEMORY_TYPE_INFORMATION);
    // Each Install fills a new copy in boot memory, so what drivers do to the table does not reach
    // entries_ or the next boot.
    auto* table = static_cast<EFI_MEMORY_TYPE_INFORMATION*>(machine.AllocateBootMemory(size));
    for (size_t i = 0; i < entries_.size(); ++i)
      table[i] = entries_[i];
    table[entries_.size()] = {EfiMaxMemoryType, 0};
    machine.InstallConfigurationTable(gEfiMemoryTypeInformationGuid, table);
  }

 private:
  // Typical figures of a client firmware, in pages.
  std::vector<EFI_MEMORY_TYPE_INFORMATION> entries_ = {{EfiACPIReclaimMemory, 0x40},    {EfiACPIMemoryNVS, 0x100},
                                                       {EfiReservedMemoryType, 0x100},  {EfiRuntimeServicesData, 0x100},
                                                       {EfiRuntimeServicesCode, 0x100}, {EfiBootServicesCode, 0x800},
                                                       {EfiBootServicesData, 0x2000}};
};

}  // namespace

ZKEMU_REGISTER_SERVICE("dxe-services", DxeServicesPart);
ZKEMU_REGISTER_SERVICE("memory-types", MemoryTypesPart);

}  // namespace zkemu
