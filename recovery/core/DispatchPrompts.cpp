/*
 * Puts the questions around a recovery on screen and turns button, timeout or Escape into a result
 * the caller can act on. Dialogs report the chosen button as an index through a variable that is
 * preset here, so a dialog that fails without setting it is not taken for a press of the first
 * button.
 */
#include "recovery/core/DispatchPrompts.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoverySequence.h"
#include "recovery/ui/Dialogs.h"
#include "recovery/ui/RecoveryStrings.h"

namespace zk::recovery {
namespace {

constexpr EFI_STRING_ID kStrTitle = 2;
constexpr EFI_STRING_ID kStrCodePrompt = 6;
constexpr EFI_STRING_ID kStrSourceTitle = 20;
constexpr EFI_STRING_ID kStrAdminTitle = 26;
constexpr UINT8 kFailedPromptSeconds = 120;
constexpr UINT8 kAdminPromptSeconds = 30;
// "Error 0x00000000" and its terminator.
constexpr UINTN kDetailBufferSize = 17 * sizeof(CHAR16);

EFI_STRING_ID FailedPromptTitle(UINT32 requestType) {
  switch (requestType) {
    case RECOVERY_REQUEST_USER:
      return 9;
    case RECOVERY_REQUEST_BOOT_FAILURE:
      return 10;
    case RECOVERY_REQUEST_APPLICATION:
      return 7;
    case RECOVERY_REQUEST_RUNTIME_PROTECTION:
      return 8;
    default:
      return 11;
  }
}

}  // namespace

bool ConfirmBootFailureRecovery(const CprRecord& cpr) {
  if (GetPendingTrigger(nullptr) || cpr.RecoverAfterBootFailure == 0 || cpr.PromptBeforeBootFailureRecovery == 0) {
    return true;
  }
  const EFI_STRING_ID lines[] = {3, 5, 4, 5};
  return PromptForConfirmationCode(FALSE, kStrTitle, kStrCodePrompt, 0, 1, CountOf(lines), lines) == TRUE;
}

// Both prompt layouts are brought to one numbering: 0 network, 1 local, 2 cancel. *declined is set
// but never cleared, so the caller must start it at false.
UINT32 ChooseSource(UINT8 recoverFromNetwork, UINT32 requestType, bool* declined) {
  const bool protection = requestType == RECOVERY_REQUEST_RUNTIME_PROTECTION;
  UINT64 chosen = 2;
  EFI_STATUS status = EFI_SUCCESS;
  // A runtime-protection request without network recovery has nothing to choose: no dialog appears
  // and the result is kSelectAll.
  if (recoverFromNetwork != 0 || !protection) {
    ClaimDisplay();
    if (recoverFromNetwork != 0 && !protection) {
      status = ShowDialogShort(kStrSourceTitle, 2, 3, 2, &chosen, 0, 0, 0, 21, 22, 23, 24, 25);
    } else if (recoverFromNetwork != 0) {
      status = ShowDialogShort(kStrSourceTitle, 2, 2, 1, &chosen, 0, 0, 0, 21, 22, 23, 24);
    } else {
      status = ShowDialogShort(kStrSourceTitle, 2, 2, 1, &chosen, 0, 0, 0, 21, 22, 24, 25);
      // Without a network button, local is button 0 and cancel button 1; adding one gives 1 and 2.
      ++chosen;  // read in the numbering of the three-button prompt
    }
    ReleaseDisplay();
  }
  if (status == EFI_ABORTED) {
    chosen = 2;
  }
  if (chosen == 0) {
    return kSelectNetwork;
  }
  if (chosen == 1) {
    return kSelectLocal;
  }
  if (requestType == RECOVERY_REQUEST_USER) {
    *declined = true;
  }
  return kSelectAll;
}

void ShowRecoveryFailedPrompt(UINT32 requestType) {
  // Matches no button, so a dialog that fails cannot power the machine off.
  UINT64 chosen = ~0ull;
  const EFI_STATUS status =
      ShowTimedNotice(FailedPromptTitle(requestType), 2, 2, 1, &chosen, 1, kFailedPromptSeconds, 14, 15, 12, 13);
  if ((status == EFI_SUCCESS || status == EFI_TIMEOUT) && chosen == 1) {
    gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
}

EFI_STATUS AskAdministratorRetry(UINT32 failureStatus, bool* retry) {
  PoolPtr<CHAR16> detail(static_cast<CHAR16*>(AllocateZeroPool(kDetailBufferSize)));
  if (!detail) {
    return EFI_OUT_OF_RESOURCES;
  }
  UnicodeSPrint(detail.Get(), kDetailBufferSize, u"Error 0x%08x", failureStatus);
  // The detail line is prepared before ClaimDisplay, so these early returns leave no claim behind.
  EFI_STATUS status = SetFailureDetailString(detail.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT64 chosen = ~0ull;
  UINT8 seconds = kAdminPromptSeconds;
  ClaimDisplay();
  for (;;) {
    status = ShowDialogShort(kStrAdminTitle, 7, 2, 0, &chosen, seconds != 0 ? 1 : 0, seconds, 0, 27, 31, 28, 29, 31,
                             30, 31, 32, 33);
    if (status != EFI_ABORTED) {
      break;
    }
    // Escape does not cancel: the prompt stays, now without its countdown.
    seconds = 0;
  }
  ReleaseDisplay();
  // Nobody answered within the 30 seconds: this counts as the first button, so an unattended
  // machine tries again.
  if (status == EFI_TIMEOUT) {
    status = EFI_SUCCESS;
    chosen = 0;
  }
  // *retry is not written on this path, so the caller must check the status first.
  if (EFI_ERROR(status)) {
    return status;
  }
  *retry = chosen == 0;
  if (chosen != 0 && chosen != 1) {
    return EFI_ABORTED;  // neither button: nothing is done
  }
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
