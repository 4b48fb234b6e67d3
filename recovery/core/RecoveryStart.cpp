#include "recovery/core/RecoveryStart.h"

namespace zk::recovery {

EFI_STATUS StartRecoveryDriver() { return EFI_SUCCESS; }

}  // namespace zk::recovery
