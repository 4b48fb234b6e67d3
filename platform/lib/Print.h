// Print formatting into caller buffers and pool.
//
// Conversions (the same in every variant):
//   %s  UCS-2 string (CHAR16*)          %a  ASCII string (CHAR8*)      null prints "(null)"
//   %c  one character (CHAR16, passed as int)
//   %d %i  signed, %u unsigned, %x %X hexadecimal (digits A-F in upper case for both)
//   %p  pointer (16 hexadecimal digits)
//   %g  EFI_GUID* in the text form 8-4-4-4-12, upper case
//   %r  EFI_STATUS as its name ("EFI_NOT_FOUND"), unknown values in hexadecimal
//   %%  a percent sign
// Integers are 32 bits unless prefixed with l, ll or L (64 bits; %lx, %ld, %lu, %lX). Flags:
// '-' left justify, '0' zero padding, '+' and ' ' sign; width and precision as digits or '*'
// (taken from an int argument). A precision on %s/%a limits the characters taken.
//
// These are our own functions with the build's ordinary C variadic convention, not EFIAPI.
// Buffer sizes are in bytes, as for every UEFI buffer. Output is always NUL-terminated when the
// buffer holds at least the terminator, and is truncated rather than overflowed; the functions
// return the number of characters written, not counting the terminator.
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

using VaList = __builtin_va_list;
#define ZK_VA_START(ap, last) __builtin_va_start(ap, last)
#define ZK_VA_ARG(ap, type) __builtin_va_arg(ap, type)
#define ZK_VA_END(ap) __builtin_va_end(ap)
#define ZK_VA_COPY(dst, src) __builtin_va_copy(dst, src)

// UCS-2 output.
UINTN UnicodeSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...);
UINTN UnicodeVSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, VaList args);
UINTN UnicodeSPrintAsciiFormat(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, ...);
UINTN UnicodeVSPrintAsciiFormat(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, VaList args);

// ASCII output; UCS-2 characters outside 7-bit ASCII print as '?'.
UINTN AsciiSPrint(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, ...);
UINTN AsciiVSPrint(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, VaList args);
UINTN AsciiSPrintUnicodeFormat(CHAR8* buffer, UINTN bufferSize, const CHAR16* format, ...);

// Characters the whole output would take, without the terminator (for buffers of exact size).
UINTN SPrintLength(const CHAR16* format, ...);
UINTN VSPrintLength(const CHAR16* format, VaList args);
UINTN AsciiSPrintLength(const CHAR8* format, ...);

// The whole output in a new pool buffer of exact size; the caller frees it. nullptr when the
// format is null or the allocation fails.
CHAR16* PoolPrint(const CHAR16* format, ...);
CHAR16* PoolVPrint(const CHAR16* format, VaList args);
CHAR8* AsciiPoolPrint(const CHAR8* format, ...);

// The name %r prints, or nullptr for a value without one.
const CHAR8* StatusName(EFI_STATUS status);

}  // namespace zk
