/*
 * Fetches setup strings by number and shows them in a message box of the dialog service. Each
 * string is a pool copy owned by a PoolPtr in ShowMessageBox, so the texts live until ShowMessage
 * has returned and are freed on every path.
 */
#include "setup/callbacks/SetupText.h"

#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {

CHAR16* FetchSetupText(EFI_STRING_ID id) {
  // Both are needed for a lookup; without either one the caller gets nullptr, as for a missing
  // string.
  if (gSetup.hiiString == nullptr || gSetup.stringsHandle == nullptr) {
    return nullptr;
  }
  // No language is named here, which leaves the choice to HiiGetString; the second try names
  // English.
  CHAR16* text = HiiGetString(gSetup.hiiString, gSetup.stringsHandle, id, nullptr);
  if (text == nullptr) {
    static constexpr CHAR8 kEnglish[] = "en-US";
    text = HiiGetString(gSetup.hiiString, gSetup.stringsHandle, id, kEnglish);
  }
  return text;
}

EFI_STATUS ShowMessageBox(EFI_STRING_ID titleId, EFI_STRING_ID lineId) {
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, &found))) {
    return EFI_NOT_FOUND;
  }
  auto* dialog = static_cast<DialogServiceProtocol*>(found);
  PoolPtr<CHAR16> title(FetchSetupText(titleId));
  PoolPtr<CHAR16> text(FetchSetupText(lineId));
  PoolPtr<CHAR16> ok(FetchSetupText(kStrOk));
  // One missing text is enough to give up, so the box never appears with an empty title, line or
  // button.
  if (!title || !text || !ok) {
    return EFI_NOT_FOUND;
  }
  DialogLineRecord line = {DIALOG_LINE_TEXT, 0, text.Get()};
  // The dialog takes no counts for lines and buttons; a null pointer ends each array.
  DialogLineRecord* lines[] = {&line, nullptr};
  DialogButtonRecord button = {ok.Get(), 0};
  DialogButtonRecord* buttons[] = {&button, nullptr};
  UINT64 selected = 0;
  return dialog->ShowMessage(title.Get(), 0, lines, buttons, 0, 1, 0, 0, &selected, 0, 0, 0);
}

}  // namespace zk::setup
