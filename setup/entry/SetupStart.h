// Start routine of the setup forms driver.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::setup {

EFI_STATUS StartSetupDriver();

}  // namespace zk::setup
