// The one entry through which every recovery request reaches the dispatcher: calls of
// RecoveryRequestProtocol and the two ready-to-boot entries.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Checks policy, asks the user where the request type calls for it, has the request authorized
// by the SMM recovery handler and runs the recovery sequence at TPL_APPLICATION, restoring the
// caller's level afterwards. requestData is 32 bytes or null.
//   EFI_ALREADY_STARTED    a dispatch is under way (a notification that ran while an earlier
//                          one had lowered the level); nothing is done
//   EFI_INVALID_PARAMETER  unattended mode, or factory mode for anything but a user request
//   EFI_SUCCESS            the feature is off (Enabled = 0): nothing is done
//   EFI_ABORTED            the code was not entered, the user cancelled, or an unknown type
//   the status of the fallback provider (factory mode), of reading ZkCpr, of NotifyAuthorize,
//   or of the sequence when its reset returned
EFI_STATUS DispatchRecoveryRequest(UINT32 requestType, const void* requestData);

// The slots of RecoveryRequestProtocol.
EFI_STATUS EFIAPI RequestRecovery(UINT32 requestType, const VOID* requestData);
EFI_STATUS EFIAPI ReportNoUefiBootOption(UINT32 variant);

// Ready-to-boot handlers; each closes its own event first.
void EFIAPI RequestReadyToBootEntry(EFI_EVENT event, void* context);
void EFIAPI PendingTriggerReadyToBootEntry(EFI_EVENT event, void* context);

}  // namespace zk::recovery
