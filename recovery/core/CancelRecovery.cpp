#include "recovery/core/CancelRecovery.h"

namespace zk::recovery {

// Completed with the notification channel.
EFI_STATUS CancelRecovery(UINT32 requestType) {
  (void)requestType;
  return EFI_NOT_FOUND;
}

}  // namespace zk::recovery
