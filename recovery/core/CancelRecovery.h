// Ends a recovery that the user or an administrator declined.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Asks RecoveryCancelProtocol to cancel, tells the SMM recovery handler (NotifyCancelled with
// the request token and requestType) and, when that succeeds, resets the machine warm, so it
// returns only on failure:
//   the LocateProtocol status   RecoveryCancelProtocol is not installed
//   the Cancel status           the cancel service refused
//   the notification status     the handler did not accept the notification
EFI_STATUS CancelRecovery(UINT32 requestType);

}  // namespace zk::recovery
