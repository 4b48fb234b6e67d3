/*
 * Decides whether a recovery request may run and from which sources, then hands it to
 * RunRecoverySequence. Protocol calls and the pending trigger enter through
 * DispatchRecoveryRequest, the other ready-to-boot handler through RequestReadyToBoot. Both pass
 * Exclusively, whose two flags admit one dispatch at a time and none once a sequence has started.
 * Outside factory mode, Dispatch then checks policy, prompts where the type needs it and obtains
 * authorization before the sequence starts.
 */
#include "recovery/core/RecoveryDispatch.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/FallbackRecoveryProtocol.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/CancelRecovery.h"
#include "recovery/core/DispatchPrompts.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/Notification.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoverySequence.h"
#include "recovery/core/RecoveryStatus.h"
#include "recovery/core/RecoveryVariables.h"
#include "recovery/ui/Dialogs.h"

namespace zk::recovery {
namespace {

// Set while a dispatch runs, and for good once a sequence started (it runs once a boot: it
// consumes the download preparation and ends in a reset). Both ready-to-boot entries can be
// armed in one boot; when the first lowers the level the second runs inside it.
bool gDispatching = false;
bool gSequenceStarted = false;

// Factory mode bypasses the ZkCpr check, the authorization and the sequence; the provider's status
// goes straight back to the caller, with no reset here.
EFI_STATUS LaunchFactoryRecovery(const void* requestData) {
  void* interface = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&gFallbackRecoveryProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  return static_cast<FallbackRecoveryProtocol*>(interface)->Launch(RECOVERY_REQUEST_USER, requestData);
}

EFI_STATUS RunSequenceAtApplicationLevel(UINT32 requestType, UINT32 selection, const void* requestData) {
  // Set before the guard lowers the level, because waiting notifications may run at that moment
  // and Exclusively has to turn them away.
  gSequenceStarted = true;
  ApplicationLevelGuard level;
  return RunRecoverySequence(requestType, selection, requestData);
}

EFI_STATUS Dispatch(UINT32 requestType, const void* requestData) {
  if (IsUnattendedMode()) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsFactoryMode()) {
    return requestType == RECOVERY_REQUEST_USER ? LaunchFactoryRecovery(requestData) : EFI_INVALID_PARAMETER;
  }
  CprRecord cpr = {};
  EFI_STATUS status = ReadCprRecord(&cpr);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (cpr.Enabled == 0) {
    return EFI_SUCCESS;
  }
  bool declined = false;
  bool authorize = true;
  // A boot failure is confirmed before authorization, so a refused one sends no NotifyAuthorize.
  // User and runtime-protection requests choose their source afterwards, so they can be authorized
  // and still be declined.
  if (requestType == RECOVERY_REQUEST_BOOT_FAILURE && !ConfirmBootFailureRecovery(cpr)) {
    declined = true;
    authorize = false;
  }
  if (authorize) {
    status = SendNotification(NotifyAuthorize, requestData, requestType);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // Boot-failure and application requests keep this value (4), which leaves both local sources and
  // the network open to the sequence, subject to policy.
  UINT32 selection = kSelectAll;
  switch (requestType) {
    case RECOVERY_REQUEST_USER:
    case RECOVERY_REQUEST_RUNTIME_PROTECTION:
      selection = ChooseSource(cpr.RecoverFromNetwork, requestType, &declined);
      break;
    case RECOVERY_REQUEST_BOOT_FAILURE:
    case RECOVERY_REQUEST_APPLICATION:
      break;
    default:
      return EFI_ABORTED;
  }
  if (declined) {
    // A user who cancels gets a cold reset; the other types return to their caller, so the boot
    // can go on.
    if (requestType == RECOVERY_REQUEST_USER) {
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    }
    return EFI_ABORTED;
  }
  status = RunSequenceAtApplicationLevel(requestType, selection, requestData);
  if (EFI_ERROR(status) && requestType != RECOVERY_REQUEST_APPLICATION) {
    ShowRecoveryFailedPrompt(requestType);
  }
  return status;
}

// OsRecoveryNeeded with a failed last recovery: the administrator decides to retry or cancel.
void AskAfterFailedAdministratorRecovery(UINT32 failureStatus) {
  bool retry = false;
  if (EFI_ERROR(AskAdministratorRetry(failureStatus, &retry))) {
    return;
  }
  if (retry) {
    static_cast<void>(Dispatch(RECOVERY_REQUEST_APPLICATION, gRequestToken));
  } else {
    static_cast<void>(CancelRecovery(RECOVERY_REQUEST_APPLICATION));
  }
}

// Only readability counts: the content is discarded, so any value of the variable asks for a
// recovery.
bool CanReadUpdateAed() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return !EFI_ERROR(ReadVariable(u"OsRecoveryUpdateAed", gZkRecoveryVariableGuid, &data, &size));
}

void RequestReadyToBoot() {
  if (IsRecoveryNeeded()) {
    UINT32 lastStatus = 0;
    // An unreadable status is treated like 0, no recorded failure, so the recovery starts without
    // asking the administrator.
    if (EFI_ERROR(ReadRecoveryStatus(&lastStatus)) || lastStatus == 0) {
      static_cast<void>(Dispatch(RECOVERY_REQUEST_APPLICATION, gRequestToken));
    } else {
      AskAfterFailedAdministratorRecovery(lastStatus);
    }
  } else if (CanReadUpdateAed()) {
    static_cast<void>(Dispatch(RECOVERY_REQUEST_APPLICATION, gRequestToken));
  }
}

// Runs work as the one dispatch of the moment; its prompts count as part of it.
template <typename F> EFI_STATUS Exclusively(F work) {
  if (gDispatching || gSequenceStarted) {
    return EFI_ALREADY_STARTED;
  }
  gDispatching = true;
  const EFI_STATUS status = work();
  gDispatching = false;
  return status;
}

}  // namespace

EFI_STATUS DispatchRecoveryRequest(UINT32 requestType, const void* requestData) {
  return Exclusively([&] { return Dispatch(requestType, requestData); });
}

EFI_STATUS EFIAPI RequestRecovery(UINT32 requestType, const VOID* requestData) {
  return DispatchRecoveryRequest(requestType, requestData);
}

EFI_STATUS EFIAPI ReportNoUefiBootOption(UINT32 variant) { return ShowNoUefiBootOptionNotice(variant); }

void EFIAPI RequestReadyToBootEntry(EFI_EVENT, void*) {
  CloseReadyToBootEvent(&gRequestReadyToBootEvent);
  // The whole decision, retry prompt included, runs under the flag. RequestReadyToBoot therefore
  // calls Dispatch directly; through DispatchRecoveryRequest it would find gDispatching set and
  // get EFI_ALREADY_STARTED.
  static_cast<void>(Exclusively([] {
    RequestReadyToBoot();
    return EFI_SUCCESS;
  }));
}

void EFIAPI PendingTriggerReadyToBootEntry(EFI_EVENT, void*) {
  CloseReadyToBootEvent(&gPendingReadyToBootEvent);
  static_cast<void>(DispatchRecoveryRequest(gPendingTriggerType, gRequestToken));
}

}  // namespace zk::recovery
