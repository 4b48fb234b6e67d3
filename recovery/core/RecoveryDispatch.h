// The one entry through which every recovery request reaches the dispatcher: calls of
// RecoveryRequestProtocol and the two ready-to-boot entries.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

enum class RequestOrigin : UINT32 {
  Protocol,            // RequestRecovery of another firmware driver
  RequestReadyToBoot,  // OsRecoveryNeeded / OsRecoveryUpdateAed at ready-to-boot
  PendingReadyToBoot,  // the pending trigger of the previous boot
};

// Not yet able to run a recovery: refuses every request with EFI_UNSUPPORTED.
EFI_STATUS DispatchRecoveryRequest(RequestOrigin origin, UINT32 requestType, const void* requestData);

// The slots of RecoveryRequestProtocol.
EFI_STATUS EFIAPI RequestRecovery(UINT32 requestType, const VOID* requestData);
EFI_STATUS EFIAPI ReportNoUefiBootOption(UINT32 variant);

// Ready-to-boot handlers; each closes its own event first.
void EFIAPI RequestReadyToBootEntry(EFI_EVENT event, void* context);
void EFIAPI PendingTriggerReadyToBootEntry(EFI_EVENT event, void* context);

}  // namespace zk::recovery
