// Whether the platform runs without user interaction, as UnattendedModeProtocol says.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::common {

// IsActive of the protocol, looked up at each call; FALSE when it is not installed.
bool IsUnattendedModeActive();

}  // namespace zk::common
