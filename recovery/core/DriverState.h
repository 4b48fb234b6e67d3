// Driver-wide values of the recovery driver, created at start and kept until the reset. All are
// constant-initialised (zero) and each loaded image has its own copy.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "platform/vendor/RecoveryNotifyHandler.h"

namespace zk::recovery {

// Passed as the request data of every request the driver raises itself; zero until a token
// fetch succeeds.
extern UINT8 gRequestToken[RECOVERY_TOKEN_SIZE];
// UINT16 code followed by a copy of the token, filled when the agent is booted.
inline constexpr UINTN kLoadOptionReplacementSize = 34;
extern UINT8 gLoadOptionReplacement[kLoadOptionReplacementSize];
// 1 when RecoveryPendingMarker was not installed at End-of-DXE; sent in every notification.
extern UINT8 gMarkerAbsent;
// The type of OsRecoveryPendingTrigger (1 to 4) when one is pending at start.
extern UINT8 gPendingTriggerType;
// The two ready-to-boot events; each is closed by its own handler (or by the sequence before it
// boots the agent) and then forgotten (null).
extern EFI_EVENT gRequestReadyToBootEvent;
extern EFI_EVENT gPendingReadyToBootEvent;
// Time-stamp-counter ticks per second; 0 when no time base could be established.
extern UINT64 gTscTicksPerSecond;
// Closes one of the two ready-to-boot events when it is still open, and forgets it.
void CloseReadyToBootEvent(EFI_EVENT* event);

}  // namespace zk::recovery
