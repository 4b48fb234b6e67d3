// Entering setup on a machine whose store holds an administrator password: the setup utility
// asks for it first, as firmware does.
#pragma once

#include "emulator/core/Machine.h"

namespace zkemu {

// True when the user may enter: no password store, no administrator password in it, or an entry
// that the store verifies within three tries. Without a password prompt an administrator
// password cannot be proven, and setup stays closed. The entries are wiped before their pool is
// given back.
bool AdmitToSetup(Machine& machine);

}  // namespace zkemu
