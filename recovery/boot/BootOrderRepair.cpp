#include "recovery/boot/BootOrderRepair.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/EmbeddedRecoveryDeviceProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "recovery/core/Policy.h"
#include "recovery/core/PolicyRules.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

// Kept for the boot: the notification event, its registration and the event that does the work.
constinit EFI_EVENT gRepairEvent = nullptr;
constinit EFI_EVENT gRepairWorkEvent = nullptr;
constinit void* gRepairRegistration = nullptr;

bool BootOptionOnDevice(UINT16 number, void*) {
  LoadOption option{};
  if (EFI_ERROR(ReadBootOption(number, &option))) {
    return false;
  }
  const bool on = IsOnEmbeddedRecoveryDevice(&option);
  FreeLoadOption(&option);
  return on;
}

}  // namespace

BOOLEAN IsOnEmbeddedRecoveryDevice(const LoadOption* option) {
  if (option == nullptr || option->FilePath == nullptr) {
    return false;
  }
  EFI_DEVICE_PATH_PROTOCOL* devicePath = nullptr;
  if (!EFI_ERROR(GetEmbeddedDevicePath(&devicePath)) && devicePath != nullptr) {
    return IsDevicePathBytePrefix(devicePath, option->FilePath);
  }
  EmbeddedRecoveryDeviceProtocol* device = nullptr;
  if (EFI_ERROR(LocateEmbeddedDevice(&device)) || device == nullptr || device->GetLocation == nullptr) {
    return false;
  }
  EmbeddedDeviceLocation location{};
  if (EFI_ERROR(device->GetLocation(&location))) {
    return false;
  }
  return PathHasPciNode(option->FilePath, location.Device, location.Function);
}

BOOLEAN RepairBootOrder(UefiBootOrderRecord* record) {
  return record != nullptr && PartitionEmbeddedLast(record, &BootOptionOnDevice, nullptr);
}

namespace {

// Variable services are not callable above TPL_CALLBACK, so the TPL_NOTIFY notification only
// queues this; installations that come before it runs are served by one repair.
void EFIAPI RunBootOrderRepair(EFI_EVENT, void*) {
  EmbeddedRecoveryDeviceProtocol* device = nullptr;
  if (EFI_ERROR(LocateEmbeddedDevice(&device))) {
    return;
  }
  // A record of another size, or with more entries than it holds, is not ours to rewrite.
  UefiBootOrderRecord record{};
  if (EFI_ERROR(ReadUefiBootOrder(&record))) {
    return;
  }
  if (RepairBootOrder(&record)) {
    // A notification has nobody to report to; an unwritten repair leaves the stored order as it
    // was, and the next installation of the trigger tries again.
    static_cast<void>(
        gRT->SetVariable(kUefiBootOrderName, &gZkVendorVariableGuid, kNvBsRt, sizeof(record), &record));
  }
}

}  // namespace

void EFIAPI BootOrderRepairNotify(EFI_EVENT, void*) {
  if (gRepairWorkEvent != nullptr) {
    // The event is this driver's own and open, so signalling it cannot fail.
    static_cast<void>(gBS->SignalEvent(gRepairWorkEvent));
  }
}

EFI_STATUS ArmBootOrderRepair() {
  if (gRepairEvent != nullptr) {
    return EFI_SUCCESS;
  }
  EventGuard work;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RunBootOrderRepair, nullptr, work.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  EventGuard event;
  status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &BootOrderRepairNotify, nullptr, event.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  status = gBS->RegisterProtocolNotify(&gBootOrderRepairTriggerGuid, event.Get(), &gRepairRegistration);
  if (EFI_ERROR(status)) {
    return status;
  }
  gRepairWorkEvent = work.Release();
  gRepairEvent = event.Release();
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
