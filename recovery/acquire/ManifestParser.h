// The manifest (recovery.mft): a header line, then one entry per line — hexadecimal SHA-256
// digest, relative path, decimal size — recognised with the platform's regular-expression
// service.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

inline constexpr UINTN kManifestMaxBytes = 999999;
inline constexpr UINTN kManifestMinBytes = 16;
inline constexpr UINTN kManifestDigestBytes = 32;

// The single definition of a valid entry, matched at the current position.
#define ZK_MANIFEST_ENTRY_PATTERN \
  u"([[:xdigit:]]+)[[:blank:]]+([[:alnum:][:punct:]~+]+)[[:blank:]]+([[:digit:]]+)[[:space:]]*"
inline constexpr CHAR16 ManifestEntryPattern[] = ZK_MANIFEST_ENTRY_PATTERN;
// What the service is given: the same entry, anchored. A service that searches forward would
// otherwise try every later start of a long line that does not match, in time quadratic in its
// length, for a match that is refused anyway.
inline constexpr CHAR16 ManifestEntryAnchoredPattern[] = u"^" ZK_MANIFEST_ENTRY_PATTERN;
#undef ZK_MANIFEST_ENTRY_PATTERN

struct ManifestEntry {
  UINT8 Digest[kManifestDigestBytes];
  CHAR16* Path;  // pool memory owned by the entry
  UINT64 Size;
};

// Frees the entry's path and clears it.
void ClearManifestEntry(ManifestEntry* entry);

// Widens textLength manifest bytes (stopping at the first NUL) into wide, a buffer of
// wideSize >= textLength*2+2 bytes, zero-filled and terminated at index textLength.
// EFI_INVALID_PARAMETER: a missing argument or a text of 1,000,000 bytes or more.
// EFI_BUFFER_TOO_SMALL: wideSize below textLength*2+2.
EFI_STATUS ConvertManifestText(const UINT8* text, UINTN textLength, CHAR16* wide, UINTN wideSize);

// Converts the leading run of hexadecimal digits of hexText, two digits a byte, high nibble
// first, an odd last digit in the high nibble of a final byte. *bufferSize is in/out (bytes).
// EFI_BUFFER_TOO_SMALL (with the needed size stored) when the digits do not fit;
// EFI_INVALID_PARAMETER for a NULL size or text, or a NULL buffer with room asked for.
EFI_STATUS HexToBytes(UINT8* buffer, UINTN* bufferSize, const CHAR16* hexText);

// Unsigned decimal after leading spaces, tabs and zeros, up to the first non-digit; a value
// beyond 2^64-1 gives all ones.
UINT64 DecimalToUint64(const CHAR16* text);

// The version declared by the first "agent_version=" in the manifest (low 16 bits; 0 when the
// key is absent). EFI_INVALID_PARAMETER for a missing argument or a manifest under 16 bytes.
EFI_STATUS ReadManifestAgentVersion(const UINT8* manifest, UINTN size, UINT16* version);

// Matches ManifestEntryPattern at position (inside a widened manifest) and fills the entry,
// which the caller has cleared; *matchLength is the whole match in characters.
// EFI_NOT_FOUND when no entry starts exactly at position; the regular-expression service's
// locate or match status; EFI_BUFFER_TOO_SMALL for a digest over 64 digits;
// EFI_OUT_OF_RESOURCES.
EFI_STATUS ParseManifestEntry(const CHAR16* position, ManifestEntry* entry, UINTN* matchLength);

// How a walk over the entries ended.
struct ManifestWalkEnd {
  UINTN Entries;      // entries handed to the visitor
  UINTN Offset;       // character offset (in the widened text) where the list ended
  EFI_STATUS Reason;  // status of the ParseManifestEntry call that ended the list
};

// Called once per entry; the entry (and its path) is valid only during the call. A visitor
// error stops the walk and is returned.
using ManifestEntryVisitor = EFI_STATUS (*)(void* context, const ManifestEntry& entry);

// Widens the manifest, skips the header line and hands every entry to the visitor. Each match is
// given only the text an entry there can span: the rest of its line and the white space after
// it, so that the walk stays linear in the manifest's size.
// EFI_INVALID_PARAMETER: a missing argument, too large a manifest, or no line feed.
// EFI_NOT_FOUND: no entry after the header line. EFI_OUT_OF_RESOURCES.
EFI_STATUS WalkManifestEntries(const UINT8* manifest, UINTN size, ManifestEntryVisitor visitor, void* context,
                               ManifestWalkEnd* end);

}  // namespace zk::recovery
