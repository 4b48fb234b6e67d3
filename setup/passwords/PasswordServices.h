// The password store and prompt as the password dialogues use them, and the entered password
// that is wiped before its memory goes back.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/vendor/PasswordProtocols.h"

namespace zk::setup {

inline constexpr CHAR16 kAdminPasswordName[] = u"AdminPW";
inline constexpr CHAR16 kPowerOnPasswordName[] = u"PowerOnPW";
inline constexpr CHAR16 kLocalUserName[] = u"VornLocalUser1";

// One entry of the password prompt. The text is the prompt's pool string; it is wiped over the
// whole string it holds, terminator included, before it is freed, on every path.
class PasswordEntry {
 public:
  PasswordEntry() = default;
  PasswordEntry(const PasswordEntry&) = delete;
  PasswordEntry& operator=(const PasswordEntry&) = delete;
  ~PasswordEntry() { Wipe(); }

  // For the prompt's out-parameters; wipes what was held before.
  CHAR16** ReceiveText();
  UINT16* ReceiveLength() { return &reportedLength_; }
  void Wipe();

  const CHAR16* Text() const { return text_; }
  // Characters of the text itself; the reported length is not trusted for memory.
  UINTN Length() const;
  UINTN Bytes() const { return Length() * sizeof(CHAR16); }
  bool Empty() const { return Length() == 0; }
  bool SameAs(const PasswordEntry& other) const;

 private:
  CHAR16* text_ = nullptr;
  UINT16 reportedLength_ = 0;
};

struct PasswordServices {
  PasswordStoreProtocol* store;
  PasswordPromptProtocol* prompt;
};

// Both services, or the first locate error.
EFI_STATUS LocatePasswordServices(PasswordServices* services);
PasswordStoreProtocol* LocatePasswordStore();

// PromptPassword with the title, one prompt line (a setup string) and the maximum of 32
// characters. EFI_NOT_FOUND when the prompt text is missing; else the prompt's status.
EFI_STATUS PromptForPassword(PasswordPromptProtocol* prompt, const CHAR16* title, EFI_STRING_ID promptId,
                             PasswordEntry* entry);

// GetUserRecord(name, "") with the 188-byte record; its status, and *present = the flag is 1.
EFI_STATUS GetUserRecord(PasswordStoreProtocol* store, const CHAR16* name, UserRecord* record, bool* present);

// The enhanced-authentication local user: GetUserRecord("VornLocalUser1") succeeds with the flag set.
bool IsLocalUserPresent(PasswordStoreProtocol* store);

// Authenticate(1) of EnhancedAuthProtocol; the locate error when it is missing.
EFI_STATUS AuthenticateWithEnhancedAuth();

}  // namespace zk::setup
