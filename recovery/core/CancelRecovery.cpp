/*
 * Cancels, notifies and resets in that order, each step starting only after the one before
 * succeeded, so the machine does not restart while the handler has yet to accept the cancellation.
 */
#include "recovery/core/CancelRecovery.h"

#include "platform/lib/Globals.h"
#include "platform/vendor/FallbackRecoveryProtocol.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/Notification.h"

namespace zk::recovery {

EFI_STATUS CancelRecovery(UINT32 requestType) {
  void* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gRecoveryCancelProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = static_cast<RecoveryCancelProtocol*>(interface)->Cancel();
  if (EFI_ERROR(status)) {
    return status;
  }
  status = SendNotification(NotifyCancelled, gRequestToken, requestType);
  if (!EFI_ERROR(status)) {
    gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
  return status;
}

}  // namespace zk::recovery
