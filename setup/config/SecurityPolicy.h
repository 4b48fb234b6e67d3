// The security-policy commit that follows a password change: the password store applies the
// policy, and the browser is shown the security options it may have changed.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// Set after a password was created, changed or cleared; the next successful RouteConfig
// commits it and clears it.
extern UINT8 gPolicyPending;

// ApplySecurityPolicy(argument) of the password store (nothing when it is absent). When that
// ended unattended mode, the stored ZK_SecurityOptions replace the browser's copy.
void CommitSecurityPolicy(UINT8 argument);

}  // namespace zk::setup
