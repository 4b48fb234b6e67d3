#include "recovery/core/RecoveryStart.h"

#include "common/CmosAccess.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/RecoveryPrepareProtocol.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/BootOrderRecords.h"
#include "recovery/boot/BootOrderRepair.h"
#include "recovery/boot/LoadOption.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/Notification.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryDispatch.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/core/RecoveryVariables.h"
#include "recovery/ui/RecoveryStrings.h"

namespace zk::recovery {
namespace {

constinit RecoveryRequestProtocol gRequestProtocol = {RequestRecovery, ReportNoUefiBootOption};
constinit EFI_EVENT gFastBootOffEvent = nullptr;

template <typename T>
T* Locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
}

bool IsInstalled(const EFI_GUID& guid) {
  void* interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface));
}

EFI_STATUS CreateGroupEvent(const EFI_GUID& group, EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &group, event);
}

// Ready-to-boot groups exist from revision 2.0 of the system table on.
EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  if (gST->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS status = CreateGroupEvent(gEfiEventReadyToBootGuid, notify, event);
  if (EFI_ERROR(status)) {
    *event = nullptr;
  }
  return status;
}

// A notification for every later installation of protocol; kept for the whole boot.
EFI_STATUS RegisterInstallNotify(const EFI_GUID& protocol, EFI_TPL tpl, EFI_EVENT_NOTIFY notify) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, notify, nullptr, &event);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* registration = nullptr;
  status = gBS->RegisterProtocolNotify(&protocol, event, &registration);
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(event);
  }
  return status;
}

EFI_STATUS InstallPendingMarker() {
  EFI_HANDLE handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &gRecoveryPendingMarkerGuid, nullptr, nullptr);
}

// ---- Handlers ----

void EFIAPI TokenFetchAtEndOfDxe(EFI_EVENT, void*) { FetchRequestToken(); }

void EFIAPI MarkerCheck(EFI_EVENT, void*) {
  if (!IsInstalled(gRecoveryPendingMarkerGuid)) {
    gMarkerAbsent = 1;
  }
}

// So that the next boot runs without Fast Boot.
void EFIAPI FastBootOff(EFI_EVENT event, void*) {
  gBS->CloseEvent(event);
  gFastBootOffEvent = nullptr;
  const UINT8 value = common::ReadCmos(common::kCmosFastBootIndex);
  common::WriteCmos(common::kCmosFastBootIndex, static_cast<UINT8>(value & ~common::kCmosFastBootBit));
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

void RunPreparation() {
  RecoveryFlagsBlock block{};
  if (EFI_ERROR(GetRecoveryConfigFlags(&block)) || (block.Bits[0] & RECOVERY_CONFIG_RUN_PREPARATION) == 0) {
    return;
  }
  const EFI_GUID* const services[] = {&gRecoveryPrepareProtocolAGuid, &gRecoveryPrepareProtocolBGuid};
  for (const EFI_GUID* guid : services) {
    if (auto* prepare = Locate<RecoveryPrepareProtocol>(*guid); prepare != nullptr) {
      prepare->Run();
    }
  }
}

void EFIAPI PreparationHandler(EFI_EVENT, void*) { RunPreparation(); }

EFI_STATUS RegisterVolumeNames() {
  void* interface = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&gReservedVolumeNameProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  auto* names = static_cast<ReservedVolumeNameProtocol*>(interface);
  static constexpr CHAR16 kEmbedded[] = u"ZK_AED";
  static constexpr CHAR16 kLocal[] = u"LZ_AED";
  names->AddName(kEmbedded, sizeof(kEmbedded) / sizeof(CHAR16));
  return names->AddName(kLocal, sizeof(kLocal) / sizeof(CHAR16));
}

void EFIAPI VolumeNameProtocolInstalled(EFI_EVENT, void*) { RegisterVolumeNames(); }

// ---- Start steps ----

// Step 4.3: Fast Boot must be switched off when a boot failure may start a recovery and the
// setup flag of the maker's boot order asks for it. Returns false when that event could not be
// created.
bool ArmFastBootOff(const CprRecord& cpr) {
  if (cpr.RecoverAfterBootFailure == 0 || !IsFastBootInEffect()) {
    return true;
  }
  UefiBootOrderRecord order{};
  if (EFI_ERROR(ReadUefiBootOrder(&order)) || order.SetupFlag == 0) {
    return true;
  }
  if (EFI_ERROR(CreateGroupEvent(gFastBootOffEventGroupGuid, FastBootOff, &gFastBootOffEvent))) {
    gFastBootOffEvent = nullptr;
    return false;
  }
  return true;
}

// Steps 3 and 4; any failure skips the rest of them.
void ArmRequests() {
  if (IsInstalled(gTokenServiceReadyProtocolGuid)) {
    FetchRequestToken();
  } else {
    EFI_EVENT tokenEvent = nullptr;
    if (EFI_ERROR(CreateGroupEvent(gEfiEndOfDxeEventGroupGuid, TokenFetchAtEndOfDxe, &tokenEvent))) {
      return;
    }
  }
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(
          gBS->InstallMultipleProtocolInterfaces(&handle, &gRecoveryRequestProtocolGuid, &gRequestProtocol, nullptr))) {
    return;
  }
  CprRecord cpr{};
  if (EFI_ERROR(ReadCprRecord(&cpr))) {
    return;
  }
  PublishRecoveryEnabled(cpr.Enabled);
  if (ArmFastBootOff(cpr)) {
    CreateReadyToBootEvent(RequestReadyToBootEntry, &gRequestReadyToBootEvent);
  }
}

// Step 5: requests left by the previous boot.
void ArmPendingRequests() {
  UINT8 type = 0;
  const bool pending = GetPendingTrigger(&type);
  if (pending) {
    gPendingTriggerType = type;
    if (!EFI_ERROR(CreateReadyToBootEvent(PendingTriggerReadyToBootEntry, &gPendingReadyToBootEvent)) &&
        IsFastBootInEffect()) {
      InstallPendingMarker();
    }
  }
  // Evaluated anew: once the marker exists Fast Boot no longer counts as in effect.
  const bool needed = IsRecoveryNeeded();
  if (needed && IsFastBootInEffect()) {
    InstallPendingMarker();
  }
  if (needed || pending) {
    if (IsInstalled(gRecoverySettingsProtocolGuid)) {
      RunPreparation();
    } else {
      RegisterInstallNotify(gRecoverySettingsProtocolGuid, TPL_NOTIFY, PreparationHandler);
    }
  }
}

}  // namespace

EFI_STATUS StartRecoveryDriver() {
  InitializeRecoveryLibrary();
  if (!IsFactoryMode()) {
    RegisterRecoveryStrings();
    ArmRequests();
    ArmPendingRequests();
  }
  if (IsUnattendedMode()) {
    ArmBootOrderRepair();
  }
  EFI_EVENT markerCheck = nullptr;
  CreateGroupEvent(gEfiEndOfDxeEventGroupGuid, MarkerCheck, &markerCheck);
  if (RegisterVolumeNames() == EFI_NOT_FOUND) {
    RegisterInstallNotify(gReservedVolumeNameProtocolGuid, TPL_CALLBACK, VolumeNameProtocolInstalled);
  }
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
