// Start routine of the recovery driver: arms everything through which a recovery can begin.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::recovery {

// Runs once from the entry point at TPL_APPLICATION: the library start-up, then the start steps
// (string registration, token fetch, request protocol, ready-to-boot, End-of-DXE and
// installation handlers, pending marker). Always EFI_SUCCESS: no failure unloads the driver.
EFI_STATUS StartRecoveryDriver();

}  // namespace zk::recovery
