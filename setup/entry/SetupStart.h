// Start routine of the setup forms driver.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::setup {

// Registers the form sets and the strings, installs the lookup protocols, writes the flag
// variables and arms the System Information fill and the End-of-DXE refresh.
//   EFI_SUCCESS  once anything is installed: firmware unloads a driver whose entry fails,
//                which would leave installed interfaces pointing into freed code
//   errors       only when nothing could be installed at all
EFI_STATUS StartSetupDriver();

}  // namespace zk::setup
