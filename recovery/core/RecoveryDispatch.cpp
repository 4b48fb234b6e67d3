#include "recovery/core/RecoveryDispatch.h"

#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/DriverState.h"
#include "recovery/ui/Dialogs.h"

namespace zk::recovery {

EFI_STATUS DispatchRecoveryRequest(RequestOrigin origin, UINT32 requestType, const void* requestData) {
  (void)origin;
  (void)requestType;
  (void)requestData;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RequestRecovery(UINT32 requestType, const VOID* requestData) {
  return DispatchRecoveryRequest(RequestOrigin::Protocol, requestType, requestData);
}

EFI_STATUS EFIAPI ReportNoUefiBootOption(UINT32 variant) { return ShowNoUefiBootOptionNotice(variant); }

void EFIAPI RequestReadyToBootEntry(EFI_EVENT, void*) {
  CloseReadyToBootEvent(&gRequestReadyToBootEvent);
  DispatchRecoveryRequest(RequestOrigin::RequestReadyToBoot, RECOVERY_REQUEST_APPLICATION, gRequestToken);
}

void EFIAPI PendingTriggerReadyToBootEntry(EFI_EVENT, void*) {
  CloseReadyToBootEvent(&gPendingReadyToBootEvent);
  DispatchRecoveryRequest(RequestOrigin::PendingReadyToBoot, gPendingTriggerType, gRequestToken);
}

}  // namespace zk::recovery
