// What runs before the start routine: the HII protocols and the companion protocol.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::setup {

// Locates the five HII protocols (keeping whatever each call gives) and the companion
// protocol; while the latter is missing, a notification looks for it again at every
// installation. Nothing here fails the load.
void RunSetupConstructor();

}  // namespace zk::setup
