// The half of the manifest parser that needs the regular-expression service: one entry, and
// the walk over all of them.
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/RegularExpression.h"
#include "recovery/acquire/ManifestParser.h"

namespace zk::recovery {
namespace {

// Found once: the platform's service stays for the boot.
EFI_REGULAR_EXPRESSION_PROTOCOL* gRegex = nullptr;

// Uses the first handle that carries the protocol. The pointer is cached only after every step has
// succeeded, so a failed search is repeated at the next call.
EFI_STATUS LocateRegex(EFI_REGULAR_EXPRESSION_PROTOCOL** regex) {
  if (gRegex != nullptr) {
    *regex = gRegex;
    return EFI_SUCCESS;
  }
  void* found = nullptr;
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  EFI_STATUS status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiRegularExpressionProtocolGuid, nullptr, &count, handles.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  status = count == 0 ? EFI_NOT_FOUND : gBS->HandleProtocol(handles[0], &gEfiRegularExpressionProtocolGuid, &found);
  if (EFI_ERROR(status)) {
    return status;
  }
  gRegex = static_cast<EFI_REGULAR_EXPRESSION_PROTOCOL*>(found);
  *regex = gRegex;
  return EFI_SUCCESS;
}

// Captures are a pointer and a length in characters inside the matched text, without a terminator
// of their own. The caller owns the copy, which is NULL when the pool is exhausted.
CHAR16* CopyCapture(const EFI_REGEX_CAPTURE& capture) {
  auto* text = static_cast<CHAR16*>(AllocatePool((capture.Length + 1) * sizeof(CHAR16)));
  if (text != nullptr) {
    CopyMem(text, capture.CapturePtr, capture.Length * sizeof(CHAR16));
    text[capture.Length] = 0;
  }
  return text;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsManifestSpace(CHAR16 c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// End of what an entry at position can match: an entry never crosses a line feed except in
// the white space that ends it.
UINTN EntryWindowEnd(const CHAR16* text, UINTN position) {
  // The first loop stops at the line feed, the second runs over it and any blank lines. For "AB f
  // 12\r\n\r\nCD" they stop at 8 and 11, so the next entry starts at "CD". Without the second loop
  // the next match would be tried at the line feed and end the list.
  UINTN end = position;
  while (text[end] != 0 && text[end] != u'\n') {
    ++end;
  }
  while (text[end] != 0 && IsManifestSpace(text[end])) {
    ++end;
  }
  return end;
}

}  // namespace

EFI_STATUS ParseManifestEntry(const CHAR16* position, ManifestEntry* entry, UINTN* matchLength) {
  if (position == nullptr || entry == nullptr || matchLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_REGULAR_EXPRESSION_PROTOCOL* regex = nullptr;
  EFI_STATUS status = LocateRegex(&regex);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_REGEX_SYNTAX_TYPE syntax = gEfiRegexSyntaxTypePerlGuid;
  BOOLEAN matched = FALSE;
  PoolPtr<EFI_REGEX_CAPTURE> captures;
  UINTN count = 0;
  status = regex->MatchString(regex, position, ManifestEntryAnchoredPattern, &syntax, &matched, captures.Receive(), &count);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!matched) {
    return EFI_NOT_FOUND;
  }
  // Capture 0 is the whole match and 1 to 3 are digest, path and size, so fewer than four cannot
  // be used.
  if (!captures || count < 4) {
    return EFI_PROTOCOL_ERROR;
  }
  // The service may have searched forward: an entry must begin exactly here, or the list ends.
  if (captures[0].CapturePtr != position) {
    return EFI_NOT_FOUND;
  }
  for (UINTN i = 1; i < 4; ++i) {
    if (captures[i].CapturePtr == nullptr || captures[i].Length == 0) {
      return EFI_NOT_FOUND;
    }
  }

  PoolPtr<CHAR16> digest(CopyCapture(captures[1]));
  if (!digest) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The capacity goes in as 32 bytes: 64 digits fit, while 65 need a 33rd byte and fail with
  // EFI_BUFFER_TOO_SMALL.
  UINTN digestSize = kManifestDigestBytes;
  status = HexToBytes(entry->Digest, &digestSize, digest.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<CHAR16> path(CopyCapture(captures[2]));
  PoolPtr<CHAR16> size(CopyCapture(captures[3]));
  // Both copies must exist before Size and Path are touched. Digest is already written by then, so
  // an entry is complete only on success.
  if (!path || !size) {
    return EFI_OUT_OF_RESOURCES;
  }
  entry->Size = DecimalToUint64(size.Get());
  // This is why the caller must clear the entry first: an uninitialised Path would be passed to
  // FreePool.
  FreePool(entry->Path);
  entry->Path = path.Release();
  *matchLength = captures[0].Length;
  return EFI_SUCCESS;
}

EFI_STATUS WalkManifestEntries(const UINT8* manifest, UINTN size, ManifestEntryVisitor visitor, void* context,
                               ManifestWalkEnd* end) {
  ManifestWalkEnd local{};
  // Results go to a local when the caller passes no end, so the code below can store them without
  // a check.
  ManifestWalkEnd& result = end != nullptr ? *end : local;
  result = {0, 0, EFI_SUCCESS};
  if (manifest == nullptr || visitor == nullptr || size > kManifestMaxBytes) {
    return EFI_INVALID_PARAMETER;
  }
  // Two bytes per character plus a terminator: 10 manifest bytes need 22. The size limit checked
  // above keeps this from overflowing.
  const UINTN wideSize = size * 2 + 2;
  PoolPtr<CHAR16> wide(static_cast<CHAR16*>(AllocatePool(wideSize)));
  if (!wide) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = ConvertManifestText(manifest, size, wide.Get(), wideSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINTN position = 0;
  while (wide[position] != 0 && wide[position] != u'\n') {
    ++position;
  }
  // The header must end in a line feed; a text that stops before one has no place for entries.
  if (wide[position] != u'\n') {
    return EFI_INVALID_PARAMETER;
  }
  ++position;
  while (true) {
    ManifestEntry entry;
    ZeroMem(&entry, sizeof(entry));
    UINTN length = 0;
    // The window is cut out in place and the character behind it put back after the match.
    const UINTN windowEnd = EntryWindowEnd(wide.Get(), position);
    const CHAR16 behind = wide[windowEnd];
    wide[windowEnd] = 0;
    status = ParseManifestEntry(wide.Get() + position, &entry, &length);
    wide[windowEnd] = behind;
    // An empty match would leave position where it is and repeat forever, so it ends the list.
    if (!EFI_ERROR(status) && length == 0) {
      status = EFI_NOT_FOUND;
    }
    // This is also the normal way out: at the end of the text the window is empty and no entry can
    // be parsed. Other parse errors end the walk here as well and show only in Reason.
    if (EFI_ERROR(status)) {
      ClearManifestEntry(&entry);
      result.Offset = position;
      result.Reason = status;
      break;
    }
    const EFI_STATUS visited = visitor(context, entry);
    // The path is freed as soon as the visitor returns, so a visitor that needs it later must copy
    // it.
    ClearManifestEntry(&entry);
    // An entry the visitor rejects is still counted, and Offset then points behind it.
    ++result.Entries;
    position += length;
    if (EFI_ERROR(visited)) {
      result.Offset = position;
      result.Reason = visited;
      return visited;
    }
  }
  // One entry is enough for success, even if a later line stopped the list. A caller that needs
  // the whole text parsed must look at Offset and Reason.
  return result.Entries > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace zk::recovery
