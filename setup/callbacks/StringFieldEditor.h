// The editor of one string field of a varstore: the current value, the entry box of the dialog
// service, and the field as the user left it.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// Lines of the box wider than this show the value on continuation lines of their own.
inline constexpr UINTN kEditorLineWidth = 90;

// Edits field, an array of maxChars characters (terminator included) that need not hold a
// terminator: its value is measured within maxChars - 1 characters. At most maxChars - 1
// characters can be entered; a single space clears the field, an empty entry leaves it as it
// was. Returns EditString's status (EFI_NOT_FOUND without the dialog service or its texts,
// EFI_OUT_OF_RESOURCES when the lines cannot be built).
EFI_STATUS EditStringField(CHAR16* field, UINTN maxChars, const CHAR16* title, bool clearHint);

}  // namespace zk::setup
