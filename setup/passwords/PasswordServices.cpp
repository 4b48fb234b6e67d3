/*
 * Fetches the password store, the password prompt and the enhanced-authentication service through
 * boot services, and wraps the calls made on them. A typed password travels from PromptForPassword
 * into a PasswordEntry, which owns the pool string until Wipe or its destructor clears and frees
 * it. User records are read into the caller's memory, so the caller has to wipe them.
 */
#include "setup/passwords/PasswordServices.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "setup/callbacks/SetupText.h"

namespace zk::setup {

// Wiping first keeps a reused entry from losing its old string unwiped when the prompt overwrites
// the pointer.
CHAR16** PasswordEntry::ReceiveText() {
  Wipe();
  return &text_;
}

void PasswordEntry::Wipe() {
  if (text_ != nullptr) {
    // The length is measured before the text is cleared: 8 characters give (8 + 1) * 2 = 18 bytes.
    SecureZeroMem(text_, (StrLen(text_) + 1) * sizeof(CHAR16));
    FreePool(text_);
  }
  // With the pointer null, a later Wipe, such as the destructor's, frees nothing twice.
  text_ = nullptr;
  reportedLength_ = 0;
}

UINTN PasswordEntry::Length() const { return text_ == nullptr ? 0 : StrLen(text_); }

bool PasswordEntry::SameAs(const PasswordEntry& other) const {
  // Equal lengths are checked first, so Bytes() of this entry fits the other buffer too.
  return Length() == other.Length() && CompareMem(text_, other.text_, Bytes()) == 0;
}

PasswordStoreProtocol* LocatePasswordStore() {
  void* found = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&gPasswordStoreProtocolGuid, nullptr, &found))
             ? nullptr
             : static_cast<PasswordStoreProtocol*>(found);
}

EFI_STATUS LocatePasswordServices(PasswordServices* services) {
  void* store = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gPasswordStoreProtocolGuid, nullptr, &store);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* prompt = nullptr;
  status = gBS->LocateProtocol(&gPasswordPromptProtocolGuid, nullptr, &prompt);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Filled in only once both are found; on an error the caller's structure is untouched.
  services->store = static_cast<PasswordStoreProtocol*>(store);
  services->prompt = static_cast<PasswordPromptProtocol*>(prompt);
  return EFI_SUCCESS;
}

EFI_STATUS PromptForPassword(PasswordPromptProtocol* prompt, const CHAR16* title, EFI_STRING_ID promptId,
                             PasswordEntry* entry) {
  PoolPtr<CHAR16> line(FetchSetupText(promptId));
  if (!line || title == nullptr) {
    return EFI_NOT_FOUND;
  }
  const CHAR16* lines[] = {line.Get()};
  // Both Receive calls finish before the prompt runs, in whichever order, so the wipe cannot erase
  // what the prompt returns.
  return prompt->PromptPassword(title, 1, lines, 1, PASSWORD_PROMPT_MAX_LENGTH, entry->ReceiveLength(),
                                entry->ReceiveText());
}

EFI_STATUS GetUserRecord(PasswordStoreProtocol* store, const CHAR16* name, UserRecord* record, bool* present) {
  UINTN size = sizeof(UserRecord);
  // Starting at 0 makes *present false if the store leaves the flag unwritten.
  UINT64 flag = 0;
  ZeroMem(record, sizeof(UserRecord));
  const EFI_STATUS status = store->GetUserRecord(name, u"", &size, record, &flag);
  *present = flag == 1;
  return status;
}

bool IsLocalUserPresent(PasswordStoreProtocol* store) {
  UserRecord record;
  bool present = false;
  const bool found = GetUserRecord(store, kLocalUserName, &record, &present) == EFI_SUCCESS && present;
  // The result is already in found, so the local record can be cleared before returning.
  SecureZeroMem(&record, sizeof record);
  return found;
}

EFI_STATUS AuthenticateWithEnhancedAuth() {
  void* found = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&gEnhancedAuthProtocolGuid, nullptr, &found);
  if (EFI_ERROR(status)) {
    return status;
  }
  return static_cast<EnhancedAuthProtocol*>(found)->Authenticate(1);
}

}  // namespace zk::setup
