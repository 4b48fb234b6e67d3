/*
 * Publishes small flag variables under the vendor GUID for the forms to read. One function
 * rewrites its three variables on every call from the current state; the other fills in display
 * flags that do not exist yet.
 */
#include "setup/entry/FlagVariables.h"

#include "common/UnattendedMode.h"
#include "platform/lib/Globals.h"
#include "platform/lib/VariableLib.h"
#include "platform/vendor/VendorGuids.h"

namespace zk::setup {
namespace {

constexpr UINT8 kHddModeRaid = 2;

struct DisplayFlag {
  const CHAR16* name;
  UINTN size;
};
constexpr DisplayFlag kDisplayFlags[] = {
    {u"MudAndSysIdsDisplay", 2}, {u"RestoreApplyDisplay", 4}, {u"PwDisplay", 2}, {u"SecurePlatformManagementDisplay", 3}};

void Write(const CHAR16* name, UINTN size, void* data) {
  gRT->SetVariable(name, &gZkVendorVariableGuid, kBsRt, size, data);
}

}  // namespace

void WriteMemoryFlags() {
  UINT8 misc[6] = {};
  Write(u"SetupMiscMemFlags", sizeof misc, misc);

  UINT8 memory[6] = {};
  // The whole array starts at zero, so bytes not assigned here are published as 0.
  memory[3] = ReadVariableByte(u"HddOptions", gZkVendorVariableGuid, 0) == kHddModeRaid ? 1 : 0;
  Write(u"SetupMemFlags", sizeof memory, memory);

  UINT8 security[11] = {};
  security[7] = common::IsUnattendedModeActive() ? 1 : 0;
  security[9] = 1;
  Write(u"SecurityMemFlags", sizeof security, security);
}

void CreateDisplayFlags() {
  for (const DisplayFlag& flag : kDisplayFlags) {
    UINTN size = 0;
    // The zero size makes an existing variable answer EFI_BUFFER_TOO_SMALL, so EFI_NOT_FOUND alone
    // leads to a write.
    if (gRT->GetVariable(flag.name, &gZkVendorVariableGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) {
      continue;  // present (or unreadable): never overwrite what another driver set
    }
    // Must be as long as the largest size in kDisplayFlags, now 4, because Write reads flag.size
    // bytes from it.
    UINT8 zero[4] = {};
    Write(flag.name, flag.size, zero);
  }
}

}  // namespace zk::setup
