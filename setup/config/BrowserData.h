// The form browser's own copy of a varstore, read and replaced while its form set is open:
// what a question handler changes there is what the user sees and what the browser submits.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// The browser's current bytes of the varstore (GUID, name) into buffer (size bytes). FALSE when
// no browser runs, the form set is not open, or the results do not convert.
bool ReadBrowserData(const EFI_GUID& guid, const CHAR16* name, UINTN size, void* buffer);

// Replaces the browser's copy of the varstore with the size bytes of buffer.
bool WriteBrowserData(const EFI_GUID& guid, const CHAR16* name, UINTN size, const void* buffer);

}  // namespace zk::setup
