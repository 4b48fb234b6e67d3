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

// Whether a manifest may place a file at path: a relative path whose parts are all plain names.
// The file system drops trailing dots and spaces and resolves "." and "..", so such a part could
// make the path name another place than it reads; a drive or device prefix leaves the volume.
// EFI_SECURITY_VIOLATION for a NULL or empty path, an empty part (a leading, doubled or trailing
// separator), a "." or ".." part, a part with leading or trailing spaces or trailing dots, a ':'
// anywhere, or a path that IsProtectedPath finds in ProtectedPathList; otherwise EFI_SUCCESS.
EFI_STATUS CheckManifestPath(const CHAR16* path);

}  // namespace zk::recovery
