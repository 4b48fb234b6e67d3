/*
 * Has the password store apply its policy, then brings the open form up to date if that switched
 * unattended mode off. Without a password store it does nothing.
 */
#include "setup/config/SecurityPolicy.h"

#include "common/UnattendedMode.h"
#include "platform/lib/Globals.h"
#include "platform/lib/VariableLib.h"
#include "platform/vendor/PasswordProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/config/BrowserData.h"

namespace zk::setup {

UINT8 gPolicyPending = 0;

namespace {
constexpr UINTN kSecurityOptionsSize = 16;
}

void CommitSecurityPolicy(UINT8 argument) {
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPasswordStoreProtocolGuid, nullptr, &found))) {
    return;
  }
  auto* store = static_cast<PasswordStoreProtocol*>(found);
  // Sampled before the policy is applied, because only the change from active to inactive leads to
  // a refresh.
  const bool wasUnattended = common::IsUnattendedModeActive();
  store->ApplySecurityPolicy(argument);
  if (!wasUnattended || common::IsUnattendedModeActive()) {
    return;
  }
  PoolPtr<UINT8> options;
  UINTN size = 0;
  // A stored value of any other size is not passed on, and the browser keeps its current copy.
  if (EFI_ERROR(ReadVariable(u"ZK_SecurityOptions", gZkVendorVariableGuid, &options, &size)) ||
      size != kSecurityOptionsSize) {
    return;
  }
  WriteBrowserData(gZkVendorVariableGuid, u"ZK_SecurityOptions", size, options.Get());
}

}  // namespace zk::setup
