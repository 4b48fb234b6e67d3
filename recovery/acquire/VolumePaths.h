// Path helpers of the volume file operations: UCS-2 paths relative to a directory, with '/'
// or '\' between parts.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Directories of a recovery volume that a recovery never writes into or wipes.
inline constexpr const CHAR16* ProtectedPathList[] = {u"efi/zk/devfw"};
inline constexpr UINTN ProtectedPathCount = CountOf(ProtectedPathList);

enum SeparatorMode : UINTN {
  SeparatorsToSlash = 0,
  SeparatorsToBackslash = 1,
};

// Mode 0 turns every '\' into '/', mode 1 every '/' into '\'; other modes and NULL do nothing.
void ConvertSeparators(CHAR16* text, UINTN mode);

// A new pool string: base "/" name (no separator added when base ends or name begins with
// one), or a copy of whichever is present; '/'-separated. NULL when both are NULL or out of
// memory.
CHAR16* JoinPath(const CHAR16* base, const CHAR16* name);

// Whether path is one of the listed directories, lies beneath one, or is one of their parents.
// Case and separators do not matter, and "." parts, empty parts, leading spaces and trailing
// dots or spaces of a part are ignored as the file system ignores them; a path with a ".." part
// counts as protected, since it can reach anywhere.
BOOLEAN IsProtectedPath(const CHAR16* path, const CHAR16* const* list, UINTN count);

}  // namespace zk::recovery
