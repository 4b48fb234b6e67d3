/*
 * Translates between configuration strings and the GUID, name and size they carry. Parsing relies
 * on fixed character positions up to the name and then on the '&' that ends it, and it rejects
 * input before indexing past its end. Building is a chain of Put helpers that each return the next
 * free position, into a buffer the caller sized with WholeBlockRequestLength.
 */
#include "setup/config/ConfigString.h"

#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"

namespace zk::setup {
namespace {

// Character positions of the fixed-size header fields.
constexpr UINTN kGuidDigits = 5;
// "GUID=" takes 5 characters and the GUID 32 digits, which puts the '&' at 37; "&NAME=" adds 6, so
// the name digits start at 43.
constexpr UINTN kNameSeparator = 37;
constexpr UINTN kNameDigits = 43;

constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";

CHAR16* PutText(CHAR16* out, const CHAR16* text) {
  while (*text != 0) {
    *out++ = *text++;
  }
  return out;
}
// Writes exactly the given number of digits, highest first, with leading zeros: 0x1F in 4 digits
// becomes 001F. Higher bits that do not fit are dropped.
CHAR16* PutHex(CHAR16* out, UINT64 value, UINTN digits) {
  for (UINTN i = digits; i > 0; --i) {
    *out++ = kDigits[(value >> (4 * (i - 1))) & 0xF];
  }
  return out;
}

constexpr const CHAR16* kPathElement = u"&PATH=7FFF0400&OFFSET=0&WIDTH=";

}  // namespace

EFI_STATUS ParseConfigHeader(const CHAR16* config, ConfigHeader* header) {
  if (config == nullptr || header == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The count stops at 44 characters, enough to prove that every fixed position below exists.
  const UINTN length = StrnLenS(config, kNameDigits + 1);
  if (length <= kNameDigits || config[kNameSeparator] != u'&') {
    return EFI_INVALID_PARAMETER;
  }
  auto* guid = reinterpret_cast<UINT8*>(&header->guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    const INTN high = HexDigitValue(config[kGuidDigits + 2 * i]);
    const INTN low = HexDigitValue(config[kGuidDigits + 2 * i + 1]);
    if (high < 0 || low < 0) {
      return EFI_INVALID_PARAMETER;
    }
    guid[i] = static_cast<UINT8>(high << 4 | low);
  }
  const CHAR16* digits = config + kNameDigits;
  UINTN count = 0;
  while (digits[count] != 0 && digits[count] != u'&') {
    ++count;
  }
  if (digits[count] != u'&' || count < 4) {
    return EFI_INVALID_PARAMETER;
  }
  // Integer division drops an incomplete last group: 7 digits give 1 character.
  const UINTN characters = count / 4;
  // Checked before the loop writes, because name has room for 63 characters and the terminator.
  if (characters > kMaxVarstoreNameLength) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN c = 0; c < characters; ++c) {
    UINT32 value = 0;
    for (UINTN d = 0; d < 4; ++d) {
      const INTN digit = HexDigitValue(digits[4 * c + d]);
      if (digit < 0) {
        return EFI_INVALID_PARAMETER;
      }
      value = value << 4 | static_cast<UINT32>(digit);
    }
    if (value == 0) {
      return EFI_INVALID_PARAMETER;
    }
    header->name[c] = static_cast<CHAR16>(value);
  }
  header->name[characters] = 0;
  return EFI_SUCCESS;
}

UINTN WholeBlockRequestLength(const CHAR16* name) {
  // The terms follow the order of writing, ending with 16 size digits and the terminator. For
  // "ZkCpr" that is 5 + 32 + 6 + 20 + 30 + 16 + 1 = 110. A change to the text written below must
  // be matched here.
  return 5 + 32 + 6 + 4 * StrLen(name) + StrLen(kPathElement) + 16 + 1;
}

void WriteWholeBlockRequest(const EFI_GUID& guid, const CHAR16* name, UINTN size, CHAR16* out) {
  out = PutText(out, u"GUID=");
  const auto* bytes = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    out = PutHex(out, bytes[i], 2);
  }
  out = PutText(out, u"&NAME=");
  for (const CHAR16* c = name; *c != 0; ++c) {
    out = PutHex(out, *c, 4);
  }
  out = PutText(out, kPathElement);
  out = PutHex(out, size, 16);
  *out = 0;
}

}  // namespace zk::setup
