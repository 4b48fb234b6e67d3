// Start routine of the recovery driver: arms everything through which a recovery can begin.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::recovery {

// Runs once from the entry point at TPL_APPLICATION. Returns EFI_SUCCESS unless the driver
// cannot start at all.
EFI_STATUS StartRecoveryDriver();

}  // namespace zk::recovery
