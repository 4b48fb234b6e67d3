// The SMM-like token service: an EFI_SMM_COMMUNICATION_PROTOCOL whose only handler is the
// recovery handler, and the communication region table it answers through (OVMF without SMM
// publishes none). Like the real channel it refuses a buffer or a data pointer outside the
// region.
//   recovery-notify-handler seed=7        the token is derived from the seed
#include "platform/lib/ConfigTable.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "platform/vendor/RecoveryNotifyHandler.h"
#include "tests/firmware/common/CheckConsole.h"
#include "tests/firmware/companion/StandIns.h"

namespace zk::fwcheck {
namespace {

// The first entry is never handed out, as on real platforms.
constexpr UINT32 kRegionEntries = 4;
constexpr UINT64 kDescriptorSize = 48;  // a real table's stride, larger than the structure

constinit UINT8 gToken[RECOVERY_TOKEN_SIZE] = {};
constinit SMM_COMMUNICATION_REGION_TABLE* gRegions = nullptr;

bool InRegion(UINT64 address, UINT64 size) {
  const UINT8* first = reinterpret_cast<const UINT8*>(gRegions + 1);
  for (UINT32 i = 0; i < gRegions->NumberOfEntries; ++i) {
    const auto* entry = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(first + i * gRegions->DescriptorSize);
    const UINT64 end = entry->PhysicalStart + entry->NumberOfPages * EFI_PAGE_SIZE;
    if (address >= entry->PhysicalStart && size <= end - entry->PhysicalStart && address + size <= end) {
      return true;
    }
  }
  return false;
}

const CHAR8* CodeName(UINT8 code) {
  switch (code) {
    case NotifyGetToken:
      return "NotifyGetToken";
    case NotifyAuthorize:
      return "NotifyAuthorize";
    case NotifyStarted:
      return "NotifyStarted";
    case NotifyCancelled:
      return "NotifyCancelled";
    case NotifyFinished:
      return "NotifyFinished";
    default:
      return "unknown code";
  }
}

void HandleRecoveryMessage(RecoveryNotifyBuffer* buffer) {
  auto* record = reinterpret_cast<NotificationRecord*>(static_cast<UINTN>(buffer->DataAddress));
  if (record != nullptr && !InRegion(buffer->DataAddress, buffer->DataLength)) {
    CheckLine("zk-fault recovery-notify-handler: data outside the communication region");
    buffer->Status = EFI_ACCESS_DENIED;
    return;
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (buffer->FunctionCode < NotifyGetToken || buffer->FunctionCode > NotifyFinished) {
    status = EFI_UNSUPPORTED;
  } else if (buffer->FunctionCode == NotifyGetToken) {
    if (record == nullptr || buffer->DataLength < sizeof(NotificationRecord)) {
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      CopyMem(record->RequestData, gToken, RECOVERY_TOKEN_SIZE);
    }
    buffer->DataLength = sizeof(NotificationRecord);
  }
  buffer->Status = status;
  RecordCall("recovery-notify-handler", CodeName(buffer->FunctionCode), "%r", status);
}

EFI_STATUS EFIAPI Communicate(EFI_SMM_COMMUNICATION_PROTOCOL*, VOID* commBuffer, UINTN* commSize) {
  if (commBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(commBuffer);
  const UINT64 total = commSize != nullptr ? *commSize : sizeof(EFI_SMM_COMMUNICATE_HEADER) + header->MessageLength;
  if (!InRegion(reinterpret_cast<UINTN>(commBuffer), total)) {
    CheckLine("zk-fault SMM Communicate: buffer outside the communication region");
    return EFI_ACCESS_DENIED;
  }
  if (total < sizeof(EFI_SMM_COMMUNICATE_HEADER) || header->MessageLength > total - sizeof(EFI_SMM_COMMUNICATE_HEADER)) {
    CheckLine("zk-fault SMM Communicate: message length exceeds the communication size");
    return EFI_BAD_BUFFER_SIZE;
  }
  if (CompareMem(&header->HeaderGuid, &gRecoveryNotifyHandlerGuid, sizeof(EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  if (header->MessageLength < RECOVERY_NOTIFY_MESSAGE_LENGTH) {
    return EFI_BAD_BUFFER_SIZE;
  }
  HandleRecoveryMessage(static_cast<RecoveryNotifyBuffer*>(commBuffer));
  return EFI_SUCCESS;
}

constinit EFI_SMM_COMMUNICATION_PROTOCOL gCommunication = {Communicate};

// Free entries of one page each after the unused first one, in memory that stays for the boot.
EFI_STATUS PublishRegionTable() {
  void* existing = nullptr;
  if (!EFI_ERROR(GetConfigurationTable(gSmmCommunicationRegionTableGuid, &existing))) {
    return EFI_ALREADY_STARTED;  // the firmware's own channel: not ours to answer
  }
  const UINTN tableSize = sizeof(SMM_COMMUNICATION_REGION_TABLE) + kRegionEntries * kDescriptorSize;
  PoolPtr<SMM_COMMUNICATION_REGION_TABLE> table = AllocatePoolAs<SMM_COMMUNICATION_REGION_TABLE>(tableSize);
  if (!table) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS pages = 0;
  EFI_STATUS status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, kRegionEntries, &pages);
  if (EFI_ERROR(status)) {
    return status;
  }
  ZeroMem(reinterpret_cast<void*>(static_cast<UINTN>(pages)), kRegionEntries * EFI_PAGE_SIZE);
  table->Version = 1;
  table->NumberOfEntries = kRegionEntries;
  table->DescriptorSize = kDescriptorSize;
  UINT8* first = reinterpret_cast<UINT8*>(table.Get() + 1);
  for (UINT32 i = 0; i < kRegionEntries; ++i) {
    auto* entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(first + i * kDescriptorSize);
    entry->Type = i == 0 ? EfiReservedMemoryType : EfiConventionalMemory;
    entry->PhysicalStart = pages + i * EFI_PAGE_SIZE;
    entry->NumberOfPages = 1;
  }
  status = gBS->InstallConfigurationTable(&gSmmCommunicationRegionTableGuid, table.Get());
  if (EFI_ERROR(status)) {
    gBS->FreePages(pages, kRegionEntries);
    return status;
  }
  gRegions = table.Release();  // the table lives until the reset
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallRecoveryNotifyHandler(const ServiceLine& line) {
  UINT64 seed = 0;
  if (EFI_ERROR(SettingNumber(line, "seed", 1, &seed))) {
    CheckLine("zk-companion error: line %u: seed is a number", static_cast<UINT32>(line.line));
    return EFI_INVALID_PARAMETER;
  }
  // Not a secret: the check only needs a token that is not all zero.
  for (UINTN i = 0; i < RECOVERY_TOKEN_SIZE; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    gToken[i] = static_cast<UINT8>(seed >> 56);
  }
  const EFI_STATUS status = PublishRegionTable();
  if (EFI_ERROR(status)) {
    CheckLine("zk-companion error: no communication region of our own: %r", status);
    return status;
  }
  return InstallOn(gEfiSmmCommunicationProtocolGuid, &gCommunication);
}

}  // namespace zk::fwcheck
