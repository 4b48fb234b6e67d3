// The status variables through which the outcome of a recovery survives the reset that ends it.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// OsRecoveryStatus: the low 32 bits of status (0 before the fallback provider is launched).
// Only the low bits are kept, so a UEFI error and a recovery error with the same low bits look
// alike (EFI_NOT_FOUND and ErrFileCopy are both 0x0000000E).
EFI_STATUS WriteRecoveryStatus(EFI_STATUS status);
// The first UINT32 of OsRecoveryStatus, bytes a shorter variable lacks counted as 0; the read
// status when it cannot be read.
EFI_STATUS ReadRecoveryStatus(UINT32* value);
// OsRecoveryAgentVer: the agent version of the source that succeeded.
EFI_STATUS WriteAgentVersion(UINT16 version);

}  // namespace zk::recovery
