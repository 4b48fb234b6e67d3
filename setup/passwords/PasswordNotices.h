// What the password dialogues show and tell after a password change: the change report and
// the password-policy box.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

inline constexpr UINTN kSecurityOptionsSize = 16;

// Marks the policy commit pending (RouteConfig runs it), then PasswordChanged(name, set) of
// PasswordChangeNotifyProtocol when present.
void ReportPasswordChanged(const CHAR16* name, bool set);

// The password-policy box (ShowLines of the password prompt) from the stored ZK_SecurityOptions.
void ShowPolicyMessage();

}  // namespace zk::setup
