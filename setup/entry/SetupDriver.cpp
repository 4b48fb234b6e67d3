/*
 * Defines the single zero-initialised state object that the driver's parts share.
 */
#include "setup/entry/SetupDriver.h"

namespace zk::setup {

SetupDriverState gSetup{};

}  // namespace zk::setup
