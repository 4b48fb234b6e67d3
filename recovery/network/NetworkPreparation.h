// Preparing the network for a network recovery and putting it back afterwards.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// TRUE before network fetches, FALSE after them (also after a failed preparation). The first
// call of the boot starts the firmware's network stack (NetworkStartProtocol), once, whether or
// not the service is there. Returns the preparation's status; EFI_SUCCESS for FALSE.
EFI_STATUS PrepareRecoveryNetwork(BOOLEAN enable);

}  // namespace zk::recovery
