/*
 * Works on path text alone and never touches a volume. IsProtectedPath reduces a path to one
 * normal form with NormalizePath and compares it with each list entry through MatchesOnBoundary.
 * CheckManifestPath first applies stricter rules to each part of a path, then asks IsProtectedPath
 * about the built-in list. JoinPath and ConvertSeparators build and rewrite paths for callers,
 * using '/' or '\' as asked.
 */
#include "recovery/acquire/VolumePaths.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"

namespace zk::recovery {
namespace {

bool IsSeparator(CHAR16 c) { return c == u'/' || c == u'\\'; }

CHAR16 ToLower(CHAR16 c) { return c >= u'A' && c <= u'Z' ? static_cast<CHAR16>(c - u'A' + u'a') : c; }

// Writes the normalised form of path into out (room for the path's length + 1): lower case,
// '/'-separated, no leading separator, no empty or "." parts, no leading spaces and no trailing
// dots or spaces in a part. Returns false when a part is "..".
bool NormalizePath(const CHAR16* path, CHAR16* out) {
  UINTN length = 0;
  const CHAR16* p = path;
  while (*p != 0) {
    while (IsSeparator(*p)) {
      ++p;
    }
    while (*p == u' ') {
      ++p;
    }
    const CHAR16* start = p;
    while (*p != 0 && !IsSeparator(*p)) {
      ++p;
    }
    UINTN partLength = static_cast<UINTN>(p - start);
    bool onlyDots = partLength > 0;
    for (UINTN i = 0; i < partLength; ++i) {
      onlyDots = onlyDots && start[i] == u'.';
    }
    // A single "." passes this test and is trimmed away below, whereas two or more dots reject the
    // whole path.
    if (onlyDots && partLength >= 2) {
      return false;
    }
    while (partLength > 0 && (start[partLength - 1] == u'.' || start[partLength - 1] == u' ')) {
      --partLength;
    }
    // "\EFI\.\Boot. " comes out as "efi/boot": the "." part trims to nothing and is skipped here,
    // and "Boot. " loses its dot and space.
    if (partLength == 0) {
      continue;
    }
    if (length > 0) {
      out[length++] = u'/';
    }
    for (UINTN i = 0; i < partLength; ++i) {
      out[length++] = ToLower(start[i]);
    }
  }
  out[length] = 0;
  return true;
}

// Matches in both directions: a path below an entry, and a path that is a parent of one, since
// deleting the parent would take the entry with it. "efi/boot" matches "efi" but not "efi/bootx",
// where the character after the common part is 'x'. Only the path gets normalised, so list entries
// must already be lower case with '/' separators.
bool MatchesOnBoundary(StringView path, StringView entry) {
  const UINTN shorter = Min(path.Length(), entry.Length());
  for (UINTN i = 0; i < shorter; ++i) {
    if (path[i] != entry[i]) {
      return false;
    }
  }
  // An entry written with a trailing '/' already contains its boundary, so no separator is looked
  // for after it.
  if (shorter > 0 && path[shorter - 1] == u'/') {
    return true;
  }
  if (path.Length() < entry.Length()) {
    return shorter > 0 && entry[shorter] == u'/';
  }
  if (entry.Length() < path.Length()) {
    return shorter > 0 && path[shorter] == u'/';
  }
  return true;
}

}  // namespace

void ConvertSeparators(CHAR16* text, UINTN mode) {
  if (text == nullptr || (mode != SeparatorsToSlash && mode != SeparatorsToBackslash)) {
    return;
  }
  const CHAR16 from = mode == SeparatorsToSlash ? u'\\' : u'/';
  const CHAR16 to = mode == SeparatorsToSlash ? u'/' : u'\\';
  for (; *text != 0; ++text) {
    if (*text == from) {
      *text = to;
    }
  }
}

// Returns a new pool buffer that the caller must free, or null when both parts are null or memory
// runs out. A '/' is added only if neither side brings a separator: "efi\" and "boot" give
// "efi/boot".
CHAR16* JoinPath(const CHAR16* base, const CHAR16* name) {
  if (base == nullptr && name == nullptr) {
    return nullptr;
  }
  const StringView b(base);
  const StringView n(name);
  const bool separate = base != nullptr && name != nullptr && (b.Empty() || !IsSeparator(b[b.Length() - 1])) &&
                        (n.Empty() || !IsSeparator(n[0]));
  const UINTN length = b.Length() + (separate ? 1 : 0) + n.Length();
  auto* joined = static_cast<CHAR16*>(AllocatePool((length + 1) * sizeof(CHAR16)));
  if (joined == nullptr) {
    return nullptr;
  }
  CopyMem(joined, b.Data(), b.Length() * sizeof(CHAR16));
  UINTN at = b.Length();
  if (separate) {
    joined[at++] = u'/';
  }
  CopyMem(joined + at, n.Data(), n.Length() * sizeof(CHAR16));
  joined[length] = 0;
  ConvertSeparators(joined, SeparatorsToSlash);
  return joined;
}

BOOLEAN IsProtectedPath(const CHAR16* path, const CHAR16* const* list, UINTN count) {
  if (list == nullptr || count == 0 || path == nullptr) {
    return FALSE;
  }
  const UINTN length = StringView(path).Length();
  PoolPtr<CHAR16> normal(static_cast<CHAR16*>(AllocatePool((length + 1) * sizeof(CHAR16))));
  if (!normal) {
    return TRUE;  // unsure: treat as protected, which keeps the data and refuses the write
  }
  // A path that climbs upwards cannot be compared with the list, so it counts as protected.
  if (!NormalizePath(path, normal.Get())) {
    return TRUE;
  }
  for (UINTN i = 0; i < count; ++i) {
    if (list[i] != nullptr && MatchesOnBoundary(StringView(normal.Get()), StringView(list[i]))) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS CheckManifestPath(const CHAR16* path) {
  if (path == nullptr || *path == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const CHAR16* part = path;
  while (true) {
    const CHAR16* end = part;
    while (*end != 0 && !IsSeparator(*end)) {
      if (*end == u':') {
        return EFI_SECURITY_VIOLATION;
      }
      ++end;
    }
    const UINTN length = static_cast<UINTN>(end - part);
    // The zero-length test must come first, because part[length - 1] would otherwise read before
    // the part. It also refuses leading, doubled and trailing separators: "efi/" ends in an empty
    // part.
    if (length == 0 || part[0] == u' ' || part[length - 1] == u' ' || part[length - 1] == u'.') {
      return EFI_SECURITY_VIOLATION;  // also "." and ".."
    }
    if (*end == 0) {
      break;
    }
    part = end + 1;
  }
  // Parents of a protected entry are refused as well, and so is any path when IsProtectedPath runs
  // out of memory.
  return IsProtectedPath(path, ProtectedPathList, ProtectedPathCount) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

}  // namespace zk::recovery
