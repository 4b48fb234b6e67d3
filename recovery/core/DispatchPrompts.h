// The dispatcher's questions to the user: the boot-failure code prompt, the choice of source,
// the prompt after a failed recovery and the one after a failed administrator recovery.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "recovery/core/PolicyRules.h"

namespace zk::recovery {

// TRUE when a boot-failure recovery may go on: no prompt is due (a pending trigger, or ZkCpr
// turns recovery after boot failure or its prompt off), or the user typed the code.
bool ConfirmBootFailureRecovery(const CprRecord& cpr);

// The source selection for a user or runtime-protection request (kSelect*). *declined is set
// when a user request was cancelled; a runtime-protection request cannot be.
UINT32 ChooseSource(UINT8 recoverFromNetwork, UINT32 requestType, bool* declined);

// After a failed recovery: Continue returns, ShutDown (chosen or timed out onto) powers off.
void ShowRecoveryFailedPrompt(UINT32 requestType);

// The prompt shown when OsRecoveryNeeded is set and the last recovery failed with
// failureStatus: EFI_SUCCESS with *retry TRUE to try again, FALSE to cancel; an error when the
// detail line cannot be built or the prompt fails.
EFI_STATUS AskAdministratorRetry(UINT32 failureStatus, bool* retry);

}  // namespace zk::recovery
