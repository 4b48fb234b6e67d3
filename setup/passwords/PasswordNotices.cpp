/*
 * Does the follow-up of a password dialogue: it marks policy work as pending and tells a listener
 * about a change, or explains the stored rules after a refusal. The box text is gathered as a list
 * of owned strings and handed over as plain pointers, and the box is dropped silently if a needed
 * piece is missing.
 */
#include "setup/passwords/PasswordNotices.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/lib/VariableLib.h"
#include "platform/vendor/PasswordProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"
#include "setup/config/SecurityPolicy.h"
#include "setup/passwords/PasswordServices.h"

namespace zk::setup {
namespace {

// Bytes of ZK_SecurityOptions the policy box reads.
constexpr UINTN kOptionFirstRule = 2;  // symbol, number, upper case, lower case
constexpr UINTN kOptionRuleCount = 4;
constexpr UINTN kOptionSpacesAllowed = 6;
// At most eight lines are used: two of introduction, the minimum length, four rules and the ban on
// spaces. A new rule must keep count within this size.
constexpr UINTN kMaxPolicyLines = 10;

bool ReadStoredSecurityOptions(UINT8* options) {
  UINTN size = kSecurityOptionsSize;
  UINT32 attributes = 0;
  return !EFI_ERROR(gRT->GetVariable(u"ZK_SecurityOptions", &gZkVendorVariableGuid, &attributes, &size, options)) &&
         size == kSecurityOptionsSize;
}

}  // namespace

void ReportPasswordChanged(const CHAR16* name, bool set) {
  // Set before the lookup, so the mark stays even when no listener is installed.
  gPolicyPending = 1;
  void* found = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPasswordChangeNotifyProtocolGuid, nullptr, &found))) {
    static_cast<PasswordChangeNotifyProtocol*>(found)->PasswordChanged(name, set ? 1 : 0);
  }
}

void ShowPolicyMessage() {
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPasswordPromptProtocolGuid, nullptr, &found))) {
    return;
  }
  auto* prompt = static_cast<PasswordPromptProtocol*>(found);
  PoolPtr<CHAR16> title(FetchSetupText(kStrPasswordPolicies));
  PoolPtr<CHAR16> ok(FetchSetupText(kStrOk));
  if (!title || !ok) {
    return;
  }
  PoolPtr<CHAR16> texts[kMaxPolicyLines];
  UINTN count = 0;
  texts[count++].Reset(FetchSetupText(kStrPolicyError));
  texts[count++].Reset(FetchSetupText(kStrPolicySelect));
  UINT8 options[kSecurityOptionsSize] = {};
  if (ReadStoredSecurityOptions(options)) {
    PoolPtr<CHAR16> minimum(FetchSetupText(kStrPolicyMinLength));
    // The length is stored low byte first: bytes 8 and 0 give 8, bytes 0 and 1 give 256.
    const UINT16 length = static_cast<UINT16>(options[0] | options[1] << 8);
    texts[count++].Reset(minimum ? PoolPrint(u"%s : %d characters", minimum.Get(), static_cast<int>(length)) : nullptr);
    for (UINTN i = 0; i < kOptionRuleCount; ++i) {
      if (options[kOptionFirstRule + i] != 0) {
        // Relies on the four rule strings having consecutive IDs in the order of the option bytes.
        texts[count++].Reset(FetchSetupText(static_cast<EFI_STRING_ID>(kStrPolicySymbol + i)));
      }
    }
    if (options[kOptionSpacesAllowed] == 0) {
      texts[count++].Reset(FetchSetupText(kStrPolicyNoSpaces));
    }
  }
  const CHAR16* lines[kMaxPolicyLines] = {};
  for (UINTN i = 0; i < count; ++i) {
    // A string that could not be fetched or formatted drops the whole box, so an incomplete rule
    // list is not shown.
    if (!texts[i]) {
      return;
    }
    lines[i] = texts[i].Get();
  }
  const CHAR16* buttons[] = {ok.Get()};
  prompt->ShowLines(title.Get(), count, lines, 1, buttons, 0, 0);  // its result is not used
}

}  // namespace zk::setup
