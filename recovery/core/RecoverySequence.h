// The recovery sequence: gathering the sources policy and the user's choice allow, the RAM disk,
// trying the sources until one lands whole and verified, recording the outcome and booting the
// recovery agent. Every path ends in a reset.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Source selections of the dispatcher.
inline constexpr UINT32 kSelectNetwork = 0;
inline constexpr UINT32 kSelectLocal = 1;  // the embedded device and the local drive
inline constexpr UINT32 kSelectAll = 4;

// Runs at TPL_APPLICATION. requestData is 32 bytes or null, forwarded to NotifyFinished and the
// fallback provider. Returns only when the final reset returns, with the status the recovery
// ended in (EFI_SUCCESS after a booted agent or a fallback provider that handled it).
EFI_STATUS RunRecoverySequence(UINT32 requestType, UINT32 selection, const void* requestData);

}  // namespace zk::recovery
