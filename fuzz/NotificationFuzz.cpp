// The SMM side of the notification channel as the driver meets it: a communication region
// table (its header, descriptor size and entries) and the handler's reply (status, reply
// length, a record or another address) come from the input. The driver takes and releases
// region buffers, exchanges a record, fetches the token and reads the reply; it must never copy
// more than its record, keep a buffer taken, or leave the table edited.
//
// Input: entry count (byte 0, up to 8), descriptor-size extra (byte 1, 0 to 31 bytes), entry
// types and page counts (2 bytes each), then the reply: status (8 bytes), reply length (4),
// address choice (1) and the reply record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/RegionBuffers.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/Notification.h"
#include "recovery/ui/StringSets.h"

namespace {

using namespace zk::recovery;

constexpr size_t kMaxEntries = 8;
constexpr size_t kSlotBytes = 4096;

struct Reply {
  UINT64 status = EFI_NOT_FOUND;
  UINT32 length = 0;
  UINT8 where = 0;  // 0: in place, 1: the reply buffer, 2: none
  UINT8 record[64] = {};
} gReply;

alignas(8) UINT8 gReplyBuffer[64];

EFI_STATUS EFIAPI Communicate(EFI_SMM_COMMUNICATION_PROTOCOL*, VOID* buffer, UINTN* size) {
  if (buffer == nullptr || size == nullptr || *size < sizeof(RecoveryNotifyBuffer)) {
    std::abort();
  }
  auto* message = static_cast<RecoveryNotifyBuffer*>(buffer);
  auto* data = reinterpret_cast<UINT8*>(static_cast<uintptr_t>(message->DataAddress));
  if (gReply.where == 0 && data != nullptr) {
    const size_t n = message->DataLength < sizeof gReply.record ? message->DataLength : sizeof gReply.record;
    std::memcpy(data, gReply.record, n);
  } else if (gReply.where == 1) {
    std::memcpy(gReplyBuffer, gReply.record, sizeof gReplyBuffer);
    message->DataAddress = reinterpret_cast<uintptr_t>(gReplyBuffer);
  } else {
    message->DataAddress = 0;
  }
  message->DataLength = gReply.length;
  message->Status = gReply.status;
  return EFI_SUCCESS;
}

EFI_SMM_COMMUNICATION_PROTOCOL gSmm = {Communicate};

zkfuzz::FuzzProbe& Probe() { return zkfuzz::ProbeWith(gEfiSmmCommunicationProtocolGuid, &gSmm); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  zkfuzz::FuzzProbe& probe = Probe();
  zkfuzz::MachineCheck check(probe.machine());
  const size_t entries = data[0] % (kMaxEntries + 1);
  const size_t descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + (data[1] % 32) - 8;  // some below the minimum
  size_t at = 2;

  // The table, each entry's memory a slot of the arena.
  static std::vector<UINT8> arena(kMaxEntries * kSlotBytes);
  std::vector<UINT8> table(sizeof(SMM_COMMUNICATION_REGION_TABLE) + entries * descriptorSize + 16);
  auto* header = reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE*>(table.data());
  header->Version = 1;
  header->NumberOfEntries = static_cast<UINT32>(entries);
  header->DescriptorSize = descriptorSize;
  for (size_t i = 0; i < entries; ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = at < size ? data[at] % 8 : EfiConventionalMemory;
    d.NumberOfPages = at + 1 < size ? data[at + 1] % 3 : 1;
    at += 2;
    d.PhysicalStart = reinterpret_cast<uintptr_t>(arena.data() + i * kSlotBytes);
    std::memcpy(table.data() + sizeof(SMM_COMMUNICATION_REGION_TABLE) + i * descriptorSize, &d,
                descriptorSize < sizeof d ? descriptorSize : sizeof d);
  }
  const std::vector<UINT8> before = table;
  gReply = Reply{};
  if (at <= size && size - at >= 13) {
    std::memcpy(&gReply.status, data + at, 8);
    std::memcpy(&gReply.length, data + at + 8, 4);
    gReply.where = data[at + 12] % 3;
    at += 13;
    std::memcpy(gReply.record, data + at, size - at < sizeof gReply.record ? size - at : sizeof gReply.record);
  }

  // The machine's own table goes back afterwards.
  void* machineTable = zkfuzz::ConfigurationTable(probe.machine(), gSmmCommunicationRegionTableGuid);
  EFI_BOOT_SERVICES* bs = probe.bs();
  if (bs->InstallConfigurationTable(&gSmmCommunicationRegionTableGuid, table.data()) != EFI_SUCCESS) {
    std::abort();
  }
  NotificationRecord record{};
  BuildNotificationRecord(&record, nullptr, 2, 0, 1);
  UINTN length = sizeof record;
  // Only the exchanges that never reset: a reply's reset demand would end the emulated boot.
  const EFI_STATUS exchanged = probe.api->ExchangeNotification(NotifyAuthorize, &record, &length);
  if (exchanged == EFI_SUCCESS && length != gReply.length) {
    std::abort();  // the reply length is reported as the handler gave it
  }
  (void)probe.api->FetchRequestToken();
  (void)probe.api->ExchangeNotification(NotifyStarted, nullptr, nullptr);
  UINT8 token[RECOVERY_TOKEN_SIZE];
  const NotificationRecord reply = record;
  if (TokenFromReply(reply, length, token) == EFI_SUCCESS && length != sizeof(NotificationRecord)) {
    std::abort();
  }
  // Every buffer the driver took is given back: the table is as it was.
  if (std::memcmp(before.data(), table.data(), table.size()) != 0) {
    std::abort();
  }
  (void)bs->InstallConfigurationTable(&gSmmCommunicationRegionTableGuid, machineTable);
  return 0;
}
