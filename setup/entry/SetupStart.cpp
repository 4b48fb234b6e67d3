#include "setup/entry/SetupStart.h"

namespace zk::setup {

EFI_STATUS StartSetupDriver() { return EFI_SUCCESS; }

}  // namespace zk::setup
