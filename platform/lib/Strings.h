// Safe string functions for NUL-terminated UCS-2 (CHAR16) and ASCII (CHAR8) strings.
//
// No string is longer than kMaxStringLength characters: lengths stop there, and a size or
// length above it is refused. Sizes of destinations (destMax) are in characters, terminator
// included. On any error the destination is left as it was.
//
// Copy and concatenate return:
//   EFI_SUCCESS            done
//   EFI_INVALID_PARAMETER  a null pointer, destMax 0 or above the limit, a length above it
//   EFI_BAD_BUFFER_SIZE    (concatenation) the destination holds no terminator within destMax
//   EFI_BUFFER_TOO_SMALL   the result and its terminator do not fit in destMax
//   EFI_ACCESS_DENIED      source and destination overlap
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

inline constexpr UINTN kMaxStringLength = 1000000;

template <typename C>
struct UnsignedChar;
template <>
struct UnsignedChar<CHAR8> {
  using Type = UINT8;
};
template <>
struct UnsignedChar<CHAR16> {
  using Type = UINT16;
};

// Lengths in characters, without the terminator; 0 for nullptr. StrLen stops at the limit;
// StrnLenS returns maxSize when no terminator comes within maxSize characters.
UINTN StrLen(const CHAR16* s);
UINTN StrnLenS(const CHAR16* s, UINTN maxSize);
UINTN AsciiStrLen(const CHAR8* s);
UINTN AsciiStrnLenS(const CHAR8* s, UINTN maxSize);
// Sizes in bytes, terminator included; 0 for nullptr.
UINTN StrSize(const CHAR16* s);
UINTN AsciiStrSize(const CHAR8* s);

EFI_STATUS StrCpyS(CHAR16* dest, UINTN destMax, const CHAR16* source);
EFI_STATUS StrnCpyS(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length);
EFI_STATUS StrCatS(CHAR16* dest, UINTN destMax, const CHAR16* source);
EFI_STATUS StrnCatS(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length);
EFI_STATUS AsciiStrCpyS(CHAR8* dest, UINTN destMax, const CHAR8* source);
EFI_STATUS AsciiStrnCpyS(CHAR8* dest, UINTN destMax, const CHAR8* source, UINTN length);
EFI_STATUS AsciiStrCatS(CHAR8* dest, UINTN destMax, const CHAR8* source);
EFI_STATUS AsciiStrnCatS(CHAR8* dest, UINTN destMax, const CHAR8* source, UINTN length);

// Comparisons: < 0, 0 or > 0 like strcmp; nullptr compares as the empty string. The
// case-insensitive forms fold the ASCII letters only.
INTN StrCmp(const CHAR16* a, const CHAR16* b);
INTN StrnCmp(const CHAR16* a, const CHAR16* b, UINTN length);
INTN StriCmp(const CHAR16* a, const CHAR16* b);
INTN StrniCmp(const CHAR16* a, const CHAR16* b, UINTN length);
INTN AsciiStrCmp(const CHAR8* a, const CHAR8* b);
INTN AsciiStrnCmp(const CHAR8* a, const CHAR8* b, UINTN length);
INTN AsciiStriCmp(const CHAR8* a, const CHAR8* b);
INTN AsciiStrniCmp(const CHAR8* a, const CHAR8* b, UINTN length);

// First occurrence of needle in haystack, or nullptr; an empty needle matches at the start.
const CHAR16* StrStr(const CHAR16* haystack, const CHAR16* needle);
const CHAR8* AsciiStrStr(const CHAR8* haystack, const CHAR8* needle);

// ASCII letters only; every other character is returned unchanged.
constexpr CHAR16 CharToUpper(CHAR16 c) { return c >= u'a' && c <= u'z' ? static_cast<CHAR16>(c - 0x20) : c; }
constexpr CHAR16 CharToLower(CHAR16 c) { return c >= u'A' && c <= u'Z' ? static_cast<CHAR16>(c + 0x20) : c; }
constexpr CHAR8 AsciiCharToUpper(CHAR8 c) { return c >= 'a' && c <= 'z' ? static_cast<CHAR8>(c - 0x20) : c; }
constexpr CHAR8 AsciiCharToLower(CHAR8 c) { return c >= 'A' && c <= 'Z' ? static_cast<CHAR8>(c + 0x20) : c; }
// In place; nullptr is ignored.
void StrToUpper(CHAR16* s);
void StrToLower(CHAR16* s);
void AsciiStrToUpper(CHAR8* s);
void AsciiStrToLower(CHAR8* s);

// Conversions between the two widths, into a destination of destMax characters, with the
// statuses of StrCpyS. Each UCS-2 character is narrowed to its low byte; each ASCII byte is
// widened as unsigned (Latin-1).
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8* source, CHAR16* dest, UINTN destMax);
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16* source, CHAR8* dest, UINTN destMax);

// New pool copies; the caller frees them. nullptr for a null source or a failed allocation.
CHAR16* StrDuplicate(const CHAR16* s);
CHAR8* AsciiStrDuplicate(const CHAR8* s);
CHAR16* AsciiStrToUnicodeDuplicate(const CHAR8* s);
CHAR8* UnicodeStrToAsciiDuplicate(const CHAR16* s);

// The value of one hexadecimal digit (0-9, A-F, a-f), -1 for any other character.
INTN HexDigitValue(CHAR16 c);

// Number parsing. Leading spaces and tabs are skipped; the hexadecimal forms accept a "0x" or
// "0X" prefix. Parsing stops at the first character that is not a digit; *end (when end is not
// nullptr) then points at it, or at the start of the string when there were no digits (the
// value is 0 then). Returns EFI_INVALID_PARAMETER for a null string or value, or a string
// longer than the limit, and EFI_UNSUPPORTED when the number overflows 64 bits (value is then
// UINT64 maximum).
EFI_STATUS StrDecimalToUint64S(const CHAR16* s, const CHAR16** end, UINT64* value);
EFI_STATUS StrHexToUint64S(const CHAR16* s, const CHAR16** end, UINT64* value);
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, const CHAR8** end, UINT64* value);
EFI_STATUS AsciiStrHexToUint64S(const CHAR8* s, const CHAR8** end, UINT64* value);

}  // namespace zk
