#include "recovery/core/RecoveryStart.h"

#include "common/CmosAccess.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/RecoveryPrepareProtocol.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"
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

[[nodiscard]] EFI_STATUS CreateGroupEvent(const EFI_GUID& group, EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &group, event);
}

// Ready-to-boot groups exist from revision 2.0 of the system table on.
[[nodiscard]] EFI_STATUS CreateReadyToBootEvent(EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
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
[[nodiscard]] EFI_STATUS RegisterInstallNotify(const EFI_GUID& protocol, EFI_TPL tpl, EFI_EVENT_NOTIFY notify) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, notify, nullptr, &event);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* registration = nullptr;
  status = gBS->RegisterProtocolNotify(&protocol, event, &registration);
  if (EFI_ERROR(status)) {
    // The event was never armed, so closing it cannot fail in a way that matters here.
    static_cast<void>(gBS->CloseEvent(event));
  }
  return status;
}

[[nodiscard]] EFI_STATUS InstallPendingMarker() {
  EFI_HANDLE handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &gRecoveryPendingMarkerGuid, nullptr, nullptr);
}

// ---- Handlers ----

// A failed fetch leaves the token zero; the requests this driver raises then carry zeros, and
// the handler that authorizes them judges that. A notification has nobody to report to.
void EFIAPI TokenFetchAtEndOfDxe(EFI_EVENT, void*) { static_cast<void>(FetchRequestToken()); }

void EFIAPI MarkerCheck(EFI_EVENT, void*) {
  if (!IsInstalled(gRecoveryPendingMarkerGuid)) {
    gMarkerAbsent = 1;
  }
}

// So that the next boot runs without Fast Boot.
void EFIAPI FastBootOff(EFI_EVENT event, void*) {
  // The event is this handler's own and open; the reset below ends the boot either way.
  static_cast<void>(gBS->CloseEvent(event));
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
      // Preparation is best effort: a failed one must not keep the other from running, and the
      // recovery itself checks what it needs when it starts.
      static_cast<void>(prepare->Run());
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
  // Each name stands alone: a refused embedded-device name must not keep the local drive's name
  // from being reserved. The caller hears of the last one only.
  static_cast<void>(names->AddName(kEmbedded, sizeof(kEmbedded) / sizeof(CHAR16)));
  return names->AddName(kLocal, sizeof(kLocal) / sizeof(CHAR16));
}

// Nobody is left to tell from a notification; a name that stays free only means that volume
// may be offered as an ordinary one, and a later instance of the protocol tries again.
void EFIAPI VolumeNameProtocolInstalled(EFI_EVENT, void*) { static_cast<void>(RegisterVolumeNames()); }

// ---- Start ----

// Fast Boot must be switched off when a boot failure may start a recovery and the setup flag
// of the maker's boot order asks for it, or a failed boot would never reach the recovery.
// Returns false when that event could not be created.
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

// The request token, the request protocol and the request ready-to-boot handler. Each needs
// the one before it, so the first failure leaves the rest unarmed; the driver then takes no
// requests in this boot, which is safer than taking them without a token or a policy.
void ArmRequests() {
  if (IsInstalled(gTokenServiceReadyProtocolGuid)) {
    // As at End-of-DXE: a token that stays zero is judged where requests are authorized.
    static_cast<void>(FetchRequestToken());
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
  // The platform entry is for other drivers; a platform without it keeps the flag nowhere and
  // the recovery still reads its policy from ZkCpr.
  static_cast<void>(PublishRecoveryEnabled(cpr.Enabled));
  if (ArmFastBootOff(cpr)) {
    // Without the event (a system table before 2.0, or no memory) requests still arrive
    // through the protocol; gRequestReadyToBootEvent stays null and is never closed.
    static_cast<void>(CreateReadyToBootEvent(RequestReadyToBootEntry, &gRequestReadyToBootEvent));
  }
}

// Requests left by the previous boot, taken up at ready-to-boot.
void ArmPendingRequests() {
  UINT8 type = 0;
  const bool pending = GetPendingTrigger(&type);
  if (pending) {
    gPendingTriggerType = type;
    if (!EFI_ERROR(CreateReadyToBootEvent(PendingTriggerReadyToBootEntry, &gPendingReadyToBootEvent)) &&
        IsFastBootInEffect()) {
      // The marker only keeps Fast Boot from skipping ready-to-boot; without it the boot still
      // reaches ready-to-boot whenever Fast Boot is off, so the request is not lost.
      static_cast<void>(InstallPendingMarker());
    }
  }
  // Evaluated anew: once the marker exists Fast Boot no longer counts as in effect.
  const bool needed = IsRecoveryNeeded();
  if (needed && IsFastBootInEffect()) {
    static_cast<void>(InstallPendingMarker());  // as above
  }
  if (needed || pending) {
    if (IsInstalled(gRecoverySettingsProtocolGuid)) {
      RunPreparation();
    } else {
      // Without the notification the preparation does not run; the recovery checks its own
      // settings when it starts, so a missed preparation never starts a recovery wrongly.
      static_cast<void>(RegisterInstallNotify(gRecoverySettingsProtocolGuid, TPL_NOTIFY, PreparationHandler));
    }
  }
}

}  // namespace

EFI_STATUS StartRecoveryDriver() {
  InitializeRecoveryLibrary();
  // No step of the start may unload the driver: each one that fails leaves only its own part
  // unarmed, and the driver still serves what the others armed.
  if (!IsFactoryMode()) {
    // The screens look their strings up by package GUID and show none when it is missing; a
    // recovery still runs and reports through its variables.
    static_cast<void>(RegisterRecoveryStrings());
    ArmRequests();
    ArmPendingRequests();
  }
  if (IsUnattendedMode()) {
    // Without the trigger notification the embedded-device boot order is left as it is.
    static_cast<void>(ArmBootOrderRepair());
  }
  EFI_EVENT markerCheck = nullptr;
  // Without the check the marker-absent flag stays 0, which is what a boot that took up a
  // recovery reports anyway.
  static_cast<void>(CreateGroupEvent(gEfiEndOfDxeEventGroupGuid, MarkerCheck, &markerCheck));
  if (RegisterVolumeNames() == EFI_NOT_FOUND) {
    // As for a later instance: an unreserved name only leaves that volume unprotected.
    static_cast<void>(
        RegisterInstallNotify(gReservedVolumeNameProtocolGuid, TPL_CALLBACK, VolumeNameProtocolInstalled));
  }
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
