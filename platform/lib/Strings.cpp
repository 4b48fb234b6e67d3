/*
 * Implements the string helpers once as templates over the character type, with the public CHAR16
 * and CHAR8 functions as thin wrappers that pick the type, length limit, case folding or number
 * base. LengthWithin bounds the scans that measure a string, so a missing terminator ends the scan
 * at the caller's limit. Copying and concatenation check their arguments first, then share Append,
 * which does its size and overlap checks before the first write, so a refused call leaves the
 * destination untouched. No state is kept between calls.
 */
#include "platform/lib/Strings.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/Status.h"

namespace zk {
namespace {

// The bound is tested before the character is read, so s[maxSize] is never touched. A result equal
// to maxSize means no terminator was found within the bound; callers rely on that to detect
// strings that are too long.
template <typename C>
UINTN LengthWithin(const C* s, UINTN maxSize) {
  if (s == nullptr) {
    return 0;
  }
  UINTN length = 0;
  while (length < maxSize && s[length] != 0) {
    ++length;
  }
  return length;
}

// Whether [a, a + aCount) and [b, b + bCount) share an element.
template <typename C>
bool Overlap(const C* a, UINTN aCount, const C* b, UINTN bCount) {
  // Addresses are compared as integers because ordering pointers into unrelated arrays is
  // unspecified in C++. The ranges are half-open, so buffers that merely touch do not overlap.
  const UINTN aStart = reinterpret_cast<UINTN>(a);
  const UINTN bStart = reinterpret_cast<UINTN>(b);
  return aStart < bStart + bCount * sizeof(C) && bStart < aStart + aCount * sizeof(C);
}

// Copies at most length characters of source to dest + destLength (length may exceed the source).
template <typename C>
EFI_STATUS Append(C* dest, UINTN destMax, UINTN destLength, const C* source, UINTN length) {
  if (length > kMaxStringLength) {
    return EFI_INVALID_PARAMETER;
  }
  // Callers guarantee destLength < destMax, so room is at least 1 and the subtraction cannot wrap.
  // Room counts the terminator's place: with destMax 8 and "abc" already there, room is 5, so four
  // more characters fit and five give EFI_BUFFER_TOO_SMALL.
  const UINTN room = destMax - destLength;
  // Only look as far as can matter: the limit of the copy, or one past the room left.
  const UINTN sourceLength = LengthWithin(source, Min(length, room));
  if (sourceLength >= room) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole destination is tested, not just the part to be written, and the source range
  // includes one element past the copied characters.
  if (Overlap(dest, destMax, source, sourceLength + 1)) {
    return EFI_ACCESS_DENIED;
  }
  CopyMem(dest + destLength, source, sourceLength * sizeof(C));
  dest[destLength + sourceLength] = 0;
  return EFI_SUCCESS;
}

template <typename C>
EFI_STATUS Copy(C* dest, UINTN destMax, const C* source, UINTN length) {
  if (dest == nullptr || source == nullptr || destMax == 0 || destMax > kMaxStringLength) {
    return EFI_INVALID_PARAMETER;
  }
  return Append(dest, destMax, 0, source, length);
}

// Finding no terminator within destMax must be refused before Append, which would otherwise
// compute a room of 0.
template <typename C>
EFI_STATUS Concatenate(C* dest, UINTN destMax, const C* source, UINTN length) {
  if (dest == nullptr || source == nullptr || destMax == 0 || destMax > kMaxStringLength) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN destLength = LengthWithin(dest, destMax);
  if (destLength == destMax) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return Append(dest, destMax, destLength, source, length);
}

// Folding goes to lower case, which decides how letters sort against the characters between 'Z'
// and 'a': '_' (0x5F) comes after 'Z' (0x5A) in a plain comparison but before it when folded
// (0x7A).
template <typename C>
C Fold(C c) {
  return c >= 'A' && c <= 'Z' ? static_cast<C>(c + 0x20) : c;
}

// Characters are compared as unsigned values, so bytes from 0x80 up sort after ASCII even where
// char is signed. Equal terminators end the loop with 0, and a terminator against any other
// character differs, so neither string is read past its end. A length of 0 compares equal.
template <typename C>
INTN Compare(const C* a, const C* b, UINTN length, bool foldCase) {
  using U = typename UnsignedChar<C>::Type;
  static constexpr C kEmpty[1] = {0};
  a = a == nullptr ? kEmpty : a;
  b = b == nullptr ? kEmpty : b;
  for (UINTN i = 0; i < length; ++i) {
    U x = static_cast<U>(foldCase ? Fold(a[i]) : a[i]);
    U y = static_cast<U>(foldCase ? Fold(b[i]) : b[i]);
    if (x != y || x == 0) {
      return static_cast<INTN>(x) - static_cast<INTN>(y);
    }
  }
  return 0;
}

// Tries each start position in turn. Compare stops at the haystack's terminator, so a needle
// longer than the remaining text cannot cause a read beyond it. The terminator test comes after
// the comparison, which lets an empty needle match even in an empty haystack.
template <typename C>
const C* Find(const C* haystack, const C* needle) {
  if (haystack == nullptr || needle == nullptr) {
    return nullptr;
  }
  const UINTN needleLength = LengthWithin(needle, kMaxStringLength);
  for (UINTN i = 0; i < kMaxStringLength; ++i) {
    if (Compare(haystack + i, needle, needleLength, false) == 0) {
      return haystack + i;
    }
    if (haystack[i] == 0) {
      break;
    }
  }
  return nullptr;
}

template <typename C, typename F>
void MapInPlace(C* s, F map) {
  for (UINTN i = 0; s != nullptr && i < kMaxStringLength && s[i] != 0; ++i) {
    s[i] = map(s[i]);
  }
}

// UCS-2 to ASCII keeps the low byte, as the stored configuration strings are converted.
template <typename From, typename To>
To Narrow(From c) {
  if constexpr (sizeof(To) < sizeof(From)) {
    return static_cast<To>(static_cast<UINT8>(c));
  } else {
    // Going through the unsigned type prevents sign extension: byte 0xE9 widens to 0x00E9, where a
    // signed char would give 0xFFE9.
    return static_cast<To>(static_cast<typename UnsignedChar<From>::Type>(c));
  }
}

template <typename From, typename To>
EFI_STATUS Convert(const From* source, To* dest, UINTN destMax) {
  if (dest == nullptr || source == nullptr || destMax == 0 || destMax > kMaxStringLength) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN length = LengthWithin(source, destMax);
  if (length >= destMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Overlap takes two ranges of one element type, so the test is repeated here in bytes, with each
  // side scaled by its own character size.
  const UINTN sourceStart = reinterpret_cast<UINTN>(source);
  const UINTN destStart = reinterpret_cast<UINTN>(dest);
  if (sourceStart < destStart + destMax * sizeof(To) && destStart < sourceStart + (length + 1) * sizeof(From)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN i = 0; i < length; ++i) {
    dest[i] = Narrow<From, To>(source[i]);
  }
  dest[length] = 0;
  return EFI_SUCCESS;
}

// Text beyond kMaxStringLength characters is cut off, not refused. The length is measured once, so
// the allocation and the copy loop agree.
template <typename From, typename To>
To* Duplicate(const From* s) {
  if (s == nullptr) {
    return nullptr;
  }
  const UINTN length = LengthWithin(s, kMaxStringLength);
  To* copy = static_cast<To*>(AllocatePool((length + 1) * sizeof(To)));
  if (copy != nullptr) {
    for (UINTN i = 0; i < length; ++i) {
      copy[i] = Narrow<From, To>(s[i]);
    }
    copy[length] = 0;
  }
  return copy;
}

// Returns -1 for the terminator too, which is what stops the digit loops in Parse at the end of
// the string.
template <typename C>
int DigitValue(C c, unsigned base) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (base == 16 && c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (base == 16 && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

template <typename C>
EFI_STATUS Parse(const C* s, const C** end, UINT64* value, unsigned base) {
  if (s == nullptr || value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Scanning one character past the limit separates a string of exactly the maximum length from a
  // longer one. This precedes any write to *end or *value.
  if (LengthWithin(s, kMaxStringLength + 1) > kMaxStringLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (end != nullptr) {
    *end = s;
  }
  *value = 0;
  const C* p = s;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  // The prefix is skipped only when a hexadecimal digit follows. "0xg" therefore parses as the
  // number 0, with *end at the 'x'.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2], 16) >= 0) {
    p += 2;
  }
  if (DigitValue(*p, base) < 0) {
    return EFI_SUCCESS;
  }
  UINT64 result = 0;
  for (int digit; (digit = DigitValue(*p, base)) >= 0; ++p) {
    // Tests for overflow before multiplying. In base 10, with result 1844674407370955161, a next
    // digit of 5 passes and gives the 64-bit maximum, while 6 lowers the bound to
    // 1844674407370955160 and is rejected.
    if (result > (~0ULL - static_cast<UINT64>(digit)) / base) {
      *value = ~0ULL;
      // The remaining digits are consumed so that *end points past the whole number, even when its
      // value does not fit.
      while (DigitValue(*p, base) >= 0) {
        ++p;
      }
      if (end != nullptr) {
        *end = p;
      }
      return EFI_UNSUPPORTED;
    }
    result = result * base + static_cast<UINT64>(digit);
  }
  *value = result;
  if (end != nullptr) {
    *end = p;
  }
  return EFI_SUCCESS;
}

}  // namespace

INTN HexDigitValue(CHAR16 c) { return DigitValue(c, 16); }

UINTN StrLen(const CHAR16* s) { return LengthWithin(s, kMaxStringLength); }
UINTN StrnLenS(const CHAR16* s, UINTN maxSize) { return LengthWithin(s, maxSize); }
UINTN AsciiStrLen(const CHAR8* s) { return LengthWithin(s, kMaxStringLength); }
UINTN AsciiStrnLenS(const CHAR8* s, UINTN maxSize) { return LengthWithin(s, maxSize); }
// Null gives 0 bytes while an empty string gives 2, so the two stay distinguishable.
UINTN StrSize(const CHAR16* s) { return s == nullptr ? 0 : (StrLen(s) + 1) * sizeof(CHAR16); }
UINTN AsciiStrSize(const CHAR8* s) { return s == nullptr ? 0 : AsciiStrLen(s) + 1; }

// Passing kMaxStringLength as the length means no limit of its own: destMax may not exceed it, so
// the room left in the destination always decides.
EFI_STATUS StrCpyS(CHAR16* dest, UINTN destMax, const CHAR16* source) {
  return Copy(dest, destMax, source, kMaxStringLength);
}
EFI_STATUS StrnCpyS(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length) {
  return Copy(dest, destMax, source, length);
}
EFI_STATUS StrCatS(CHAR16* dest, UINTN destMax, const CHAR16* source) {
  return Concatenate(dest, destMax, source, kMaxStringLength);
}
EFI_STATUS StrnCatS(CHAR16* dest, UINTN destMax, const CHAR16* source, UINTN length) {
  return Concatenate(dest, destMax, source, length);
}
EFI_STATUS AsciiStrCpyS(CHAR8* dest, UINTN destMax, const CHAR8* source) {
  return Copy(dest, destMax, source, kMaxStringLength);
}
EFI_STATUS AsciiStrnCpyS(CHAR8* dest, UINTN destMax, const CHAR8* source, UINTN length) {
  return Copy(dest, destMax, source, length);
}
EFI_STATUS AsciiStrCatS(CHAR8* dest, UINTN destMax, const CHAR8* source) {
  return Concatenate(dest, destMax, source, kMaxStringLength);
}
EFI_STATUS AsciiStrnCatS(CHAR8* dest, UINTN destMax, const CHAR8* source, UINTN length) {
  return Concatenate(dest, destMax, source, length);
}

INTN StrCmp(const CHAR16* a, const CHAR16* b) { return Compare(a, b, kMaxStringLength, false); }
INTN StrnCmp(const CHAR16* a, const CHAR16* b, UINTN length) { return Compare(a, b, length, false); }
INTN StriCmp(const CHAR16* a, const CHAR16* b) { return Compare(a, b, kMaxStringLength, true); }
INTN StrniCmp(const CHAR16* a, const CHAR16* b, UINTN length) { return Compare(a, b, length, true); }
INTN AsciiStrCmp(const CHAR8* a, const CHAR8* b) { return Compare(a, b, kMaxStringLength, false); }
INTN AsciiStrnCmp(const CHAR8* a, const CHAR8* b, UINTN length) { return Compare(a, b, length, false); }
INTN AsciiStriCmp(const CHAR8* a, const CHAR8* b) { return Compare(a, b, kMaxStringLength, true); }
INTN AsciiStrniCmp(const CHAR8* a, const CHAR8* b, UINTN length) { return Compare(a, b, length, true); }

const CHAR16* StrStr(const CHAR16* haystack, const CHAR16* needle) { return Find(haystack, needle); }
const CHAR8* AsciiStrStr(const CHAR8* haystack, const CHAR8* needle) { return Find(haystack, needle); }

void StrToUpper(CHAR16* s) { MapInPlace(s, CharToUpper); }
void StrToLower(CHAR16* s) { MapInPlace(s, CharToLower); }
void AsciiStrToUpper(CHAR8* s) { MapInPlace(s, AsciiCharToUpper); }
void AsciiStrToLower(CHAR8* s) { MapInPlace(s, AsciiCharToLower); }

EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8* source, CHAR16* dest, UINTN destMax) {
  return Convert(source, dest, destMax);
}
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16* source, CHAR8* dest, UINTN destMax) {
  return Convert(source, dest, destMax);
}

CHAR16* StrDuplicate(const CHAR16* s) { return Duplicate<CHAR16, CHAR16>(s); }
CHAR8* AsciiStrDuplicate(const CHAR8* s) { return Duplicate<CHAR8, CHAR8>(s); }
CHAR16* AsciiStrToUnicodeDuplicate(const CHAR8* s) { return Duplicate<CHAR8, CHAR16>(s); }
CHAR8* UnicodeStrToAsciiDuplicate(const CHAR16* s) { return Duplicate<CHAR16, CHAR8>(s); }

EFI_STATUS StrDecimalToUint64S(const CHAR16* s, const CHAR16** end, UINT64* value) { return Parse(s, end, value, 10); }
EFI_STATUS StrHexToUint64S(const CHAR16* s, const CHAR16** end, UINT64* value) { return Parse(s, end, value, 16); }
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, const CHAR8** end, UINT64* value) {
  return Parse(s, end, value, 10);
}
EFI_STATUS AsciiStrHexToUint64S(const CHAR8* s, const CHAR8** end, UINT64* value) { return Parse(s, end, value, 16); }

}  // namespace zk
