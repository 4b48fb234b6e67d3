// Calls of SetupDefaultsProtocol: each fills its own DefaultsRequest that points at the one
// parameter block of the driver.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/SetupActionProtocols.h"

namespace zk::setup {

enum class DefaultsOperation { LoadFactory, LoadCustom, CustomSaved, RestoreSecurity };

// Calls the operation with data (size bytes; nullptr and 0 for none). The parameter block is
// cleared again before this returns, so no pointer to the data outlives the call.
//   EFI_NOT_FOUND  the protocol is not installed
//   other          the operation's status
EFI_STATUS CallSetupDefaults(DefaultsOperation operation, const void* data = nullptr, UINTN size = 0);

}  // namespace zk::setup
