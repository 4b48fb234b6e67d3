// The service-free half of the manifest parser: text conversion, digits, the agent version.
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/ManifestParser.h"

namespace zk::recovery {
namespace {

int HexValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') {
    return c - u'0';
  }
  if (c >= u'a' && c <= u'f') {
    return c - u'a' + 10;
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  return -1;
}

bool IsDigit(UINT32 c) { return c >= '0' && c <= '9'; }

}  // namespace

void ClearManifestEntry(ManifestEntry* entry) {
  if (entry == nullptr) {
    return;
  }
  FreePool(entry->Path);
  // Clearing the whole entry after the free leaves no stale Path pointer behind in the caller's
  // struct.
  ZeroMem(entry, sizeof(*entry));
}

EFI_STATUS ConvertManifestText(const UINT8* text, UINTN textLength, CHAR16* wide, UINTN wideSize) {
  if (text == nullptr || wide == nullptr || textLength > kManifestMaxBytes) {
    return EFI_INVALID_PARAMETER;
  }
  // The sizes are in bytes, two per character plus a two-byte terminator, so 10 bytes of text need
  // a wideSize of at least 22.
  if (wideSize < textLength * 2 + 2) {
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(wide, wideSize);
  // Each byte is widened to one CHAR16 with no multi-byte decoding. The copy ends at an embedded
  // NUL, and the ZeroMem above keeps the rest of the buffer zero.
  for (UINTN i = 0; i < textLength && text[i] != 0; ++i) {
    wide[i] = text[i];
  }
  wide[textLength] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS HexToBytes(UINT8* buffer, UINTN* bufferSize, const CHAR16* hexText) {
  if (bufferSize == nullptr || hexText == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN digits = 0;
  while (HexValue(hexText[digits]) >= 0) {
    ++digits;
  }
  // Rounding up gives an odd last digit its own byte, with a low half of 0: "abc" has 3 digits,
  // needs 2 bytes and yields AB C0.
  const UINTN needed = (digits + 1) / 2;
  if (needed > *bufferSize) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (needed != 0 && buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < needed; ++i) {
    const int high = HexValue(hexText[2 * i]);
    const int low = 2 * i + 1 < digits ? HexValue(hexText[2 * i + 1]) : 0;
    buffer[i] = static_cast<UINT8>((high << 4) | low);
  }
  *bufferSize = needed;
  return EFI_SUCCESS;
}

UINT64 DecimalToUint64(const CHAR16* text) {
  if (text == nullptr) {
    return 0;
  }
  while (*text == u' ' || *text == u'\t' || *text == u'0') {
    ++text;
  }
  UINT64 value = 0;
  for (; IsDigit(*text); ++text) {
    const UINT64 digit = *text - u'0';
    // Testing before the multiplication keeps the sum from wrapping. At value 1844674407370955161
    // a digit of 5 still fits and gives the largest UINT64, while a 6 returns the saturated ~0ull.
    if (value > (~0ull - digit) / 10) {
      return ~0ull;
    }
    value = value * 10 + digit;
  }
  return value;
}

EFI_STATUS ReadManifestAgentVersion(const UINT8* manifest, UINTN size, UINT16* version) {
  static constexpr char kKey[] = "agent_version=";
  constexpr UINTN kKeyLength = sizeof(kKey) - 1;
  if (manifest == nullptr || version == nullptr || size < kManifestMinBytes) {
    return EFI_INVALID_PARAMETER;
  }
  *version = 0;
  for (UINTN at = 0; at + kKeyLength <= size; ++at) {
    if (CompareMem(manifest + at, kKey, kKeyLength) != 0) {
      continue;
    }
    UINTN i = at + kKeyLength;
    while (i < size && (manifest[i] == ' ' || manifest[i] == '\t')) {
      ++i;
    }
    // Only the low 16 bits count, so the value is kept modulo 2^16 as it is read.
    UINT32 value = 0;
    for (; i < size && IsDigit(manifest[i]); ++i) {
      // For "65537" the value reaches 6553, then 65537 & 0xFFFF leaves 1. Masking at each digit
      // also keeps the UINT32 from overflowing on long numbers.
      value = (value * 10 + (manifest[i] - '0')) & 0xFFFF;
    }
    *version = static_cast<UINT16>(value);
    return EFI_SUCCESS;
  }
  // A manifest without the key is no error: the caller gets EFI_SUCCESS and the version 0 set at
  // the start.
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
