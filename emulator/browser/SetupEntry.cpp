/*
 * Decides whether the user may enter setup, by asking two firmware protocols in turn. The password
 * store says whether an administrator record exists; only then is the prompt protocol looked up
 * and the user asked. Each entry goes from the prompt to the store for verification, is cleared
 * and freed, and either ends the loop or leads to another try. Once a record is found, the outcome
 * is noted in the machine's trace.
 */
#include "emulator/browser/SetupEntry.h"

#include <cstring>

#include "platform/uefi/Status.h"
#include "platform/vendor/PasswordProtocols.h"

namespace zkemu {
namespace {

constexpr int kTries = 3;

// Turns a failed lookup into nullptr, so callers test one pointer and need no status.
template <typename T>
T* Locate(Machine& machine, const EFI_GUID& guid) {
  void* found = nullptr;
  return EFI_ERROR(machine.SystemTable()->BootServices->LocateProtocol(&guid, nullptr, &found)) ? nullptr
                                                                                                  : static_cast<T*>(found);
}

void Note(Machine& machine, const std::string& summary) {
  machine.trace().Record({.kind = TraceKind::Browser, .source = "form-browser", .summary = summary, .fields = {}});
}

}  // namespace

bool AdmitToSetup(Machine& machine) {
  auto* store = Locate<PasswordStoreProtocol>(machine, gPasswordStoreProtocolGuid);
  if (store == nullptr) {
    return true;
  }
  UserRecord record{};
  UINTN size = sizeof record;
  UINT64 present = 0;
  if (store->GetUserRecord(u"AdminPW", u"", &size, &record, &present) != EFI_SUCCESS || present != 1) {
    return true;
  }
  auto* prompt = Locate<PasswordPromptProtocol>(machine, gPasswordPromptProtocolGuid);
  if (prompt == nullptr) {
    Note(machine, "setup refused: an administrator password is set and there is no password prompt");
    return false;
  }
  const CHAR16* lines[] = {u"Enter BIOS Administrator Password"};
  const CHAR16* invalid[] = {u"Invalid Password"};
  const CHAR16* ok[] = {u"OK"};
  for (int attempt = 0; attempt < kTries; ++attempt) {
    UINT16 length = 0;
    CHAR16* text = nullptr;
    const EFI_STATUS status =
        prompt->PromptPassword(u"BIOS Administrator Password", 1, lines, 1, PASSWORD_PROMPT_MAX_LENGTH, &length, &text);
    bool admitted = false;
    if (text != nullptr) {
      // The length is in CHAR16 units without the terminator, while VerifyPassword is given bytes:
      // 8 characters are passed as 16.
      const size_t chars = std::char_traits<char16_t>::length(text);
      // An empty entry is not sent to the store, yet it uses up a try.
      admitted = status == EFI_SUCCESS && chars != 0 &&
                 store->VerifyPassword(record.Handle, 1, nullptr, text, chars * sizeof(CHAR16));
      // Must come after verification and before FreePool; the extra unit covers the terminator.
      std::memset(text, 0, (chars + 1) * sizeof(CHAR16));
      machine.SystemTable()->BootServices->FreePool(text);
    }
    if (admitted) {
      Note(machine, "administrator password accepted");
      return true;
    }
    if (status != EFI_SUCCESS) {
      break;  // the user gave up
    }
    prompt->ShowLines(u"BIOS Administrator Password", 1, invalid, 1, ok, 0, 0);
  }
  Note(machine, "setup refused: the administrator password was not given");
  return false;
}

}  // namespace zkemu
