/*
 * Formats text for 8-bit and 16-bit output from format strings of either width. The public
 * functions choose the character types and pass their arguments to Format, which parses each
 * conversion and hands the value to an Emit function; these write through a Sink. Because a Sink
 * counts characters it cannot store, the same path serves for bounded printing, for measuring, and
 * for pool strings, which are measured first and then written. StatusName supplies the texts for
 * %r.
 */
#include "platform/lib/Print.h"

#include "platform/lib/Core.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"

namespace zk {
namespace {

// Collects output characters; counts all of them, stores what fits before the terminator.
// A sink without a buffer only counts.
template <typename Out>
class Sink {
 public:
  // A null buffer forces capacity 0, which Put and Finish take as the sign to store nothing.
  Sink(Out* buffer, UINTN capacity) : buffer_(buffer), capacity_(buffer == nullptr ? 0 : capacity) {}

  void Put(UINT32 c) {
    // The + 1 keeps the last slot for the terminator: with capacity 4, characters go to slots 0 to
    // 2 and later ones are only counted.
    if (count_ + 1 < capacity_) {
      buffer_[count_] = Convert(c);
    }
    ++count_;
  }
  void Repeat(UINT32 c, UINTN n) {
    for (UINTN i = 0; i < n; ++i) {
      Put(c);
    }
  }
  // Terminates the output; returns the characters stored.
  UINTN Finish() {
    if (capacity_ == 0) {
      return 0;
    }
    // Truncated output ends in the last slot: capacity 4 and count 10 store 3 characters and put
    // the terminator at index 3.
    const UINTN stored = count_ < capacity_ ? count_ : capacity_ - 1;
    buffer_[stored] = 0;
    return stored;
  }
  UINTN Count() const { return count_; }

 private:
  // Narrow output holds ASCII only, so anything from 0x80 up becomes '?'; wide output keeps the
  // low bits that fit Out.
  static Out Convert(UINT32 c) {
    if constexpr (sizeof(Out) == 1) {
      return static_cast<Out>(c < 0x80 ? c : '?');
    } else {
      return static_cast<Out>(c);
    }
  }

  Out* buffer_;
  UINTN capacity_;
  UINTN count_ = 0;
};

// One conversion of a format string: its flags, width and precision.
struct Conversion {
  // Also cancels zero padding in EmitNumber.
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool wide = false;  // 64-bit integer
  UINTN width = 0;
  bool hasPrecision = false;
  // For strings the most characters to read, for integers the fewest digits to print. It counts
  // only while hasPrecision is set, since an explicit 0 differs from none.
  UINTN precision = 0;
};

// Caps width and precision, which bounds the padding one conversion can emit.
constexpr UINTN kMaxWidth = kMaxStringLength;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Emits text (of either character type) with the padding the conversion asks for.
template <typename Out, typename C>
void EmitPadded(Sink<Out>& sink, const Conversion& conversion, const C* text, UINTN length) {
  const UINTN pad = conversion.width > length ? conversion.width - length : 0;
  if (!conversion.left) {
    sink.Repeat(' ', pad);
  }
  for (UINTN i = 0; i < length; ++i) {
    // The unsigned step keeps a negative CHAR8 from being sign-extended into a huge character
    // code.
    sink.Put(static_cast<UINT32>(static_cast<typename UnsignedChar<C>::Type>(text[i])));
  }
  if (conversion.left) {
    sink.Repeat(' ', pad);
  }
}

// A null text prints "(null)" with the width applied but the precision ignored, so it is never cut
// short.
template <typename Out, typename C>
void EmitString(Sink<Out>& sink, const Conversion& conversion, const C* text) {
  if (text == nullptr) {
    static constexpr CHAR8 kNull[] = "(null)";
    EmitPadded(sink, conversion, kNull, sizeof(kNull) - 1);
    return;
  }
  const UINTN limit = conversion.hasPrecision && conversion.precision < kMaxStringLength ? conversion.precision : kMaxStringLength;
  UINTN length = 0;
  // The limit is tested before the character is read, so a precision allows text without a
  // terminator: %.4a reads at most four characters.
  while (length < limit && text[length] != 0) {
    ++length;
  }
  EmitPadded(sink, conversion, text, length);
}

// Prints sign and magnitude apart, in the order spaces, sign, zeros, digits. For -42, %08d has a
// body of 3 and a pad of 5 and gives "-0000042"; %8.3d adds one precision zero, so the body is 4
// and four spaces come before "-042".
template <typename Out>
void EmitNumber(Sink<Out>& sink, const Conversion& conversion, UINT64 magnitude, bool negative, unsigned base) {
  // Enough for the longest case, the 20 decimal digits of a 64-bit value; precision zeros go
  // straight to the sink and never enter this array.
  CHAR8 digits[24];
  UINTN count = 0;
  // Runs at least once so that 0 yields a digit. Digits are collected lowest first and emitted
  // backwards below.
  do {
    digits[count++] = kHexDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // As in C, zero with an explicit precision of 0 prints no digits, though sign and padding
  // remain.
  if (conversion.hasPrecision && conversion.precision == 0 && count == 1 && digits[0] == '0') {
    count = 0;
  }
  const UINTN minDigits = conversion.hasPrecision ? conversion.precision : 0;
  const UINTN precisionZeros = minDigits > count ? minDigits - count : 0;
  const CHAR8 sign = negative ? '-' : (conversion.plus ? '+' : (conversion.space ? ' ' : 0));
  const UINTN body = count + precisionZeros + (sign != 0 ? 1 : 0);
  const UINTN pad = conversion.width > body ? conversion.width - body : 0;
  // A '-' flag or a precision overrides the '0' flag; the pad is then made of spaces.
  const bool zeroPad = conversion.zero && !conversion.left && !conversion.hasPrecision;

  if (!conversion.left && !zeroPad) {
    sink.Repeat(' ', pad);
  }
  if (sign != 0) {
    sink.Put(static_cast<UINT32>(sign));
  }
  if (zeroPad) {
    sink.Repeat('0', pad);
  }
  sink.Repeat('0', precisionZeros);
  while (count > 0) {
    sink.Put(static_cast<UINT32>(digits[--count]));
  }
  if (conversion.left) {
    sink.Repeat(' ', pad);
  }
}

// Appends value in upper-case hexadecimal with exactly digits digits.
void AppendHex(CHAR8* text, UINTN& at, UINT64 value, unsigned digits) {
  // Goes from the highest nibble down, keeping leading zeros: 0x2F with 2 digits shifts by 4 for
  // '2', then by 0 for 'F'. The caller must have room for them, as nothing is terminated or
  // checked here.
  for (unsigned i = digits; i > 0; --i) {
    text[at++] = kHexDigits[(value >> (4 * (i - 1))) & 0xF];
  }
}

template <typename Out>
void EmitGuid(Sink<Out>& sink, const Conversion& conversion, const void* guid) {
  if (guid == nullptr) {
    EmitString(sink, conversion, static_cast<const CHAR8*>(nullptr));
    return;
  }
  // Read bytewise: GUIDs sit unaligned inside packed records.
  const UINT8* b = static_cast<const UINT8*>(guid);
  // 32 hex digits and 4 hyphens; the length is passed along, so no terminator is needed.
  CHAR8 text[36];
  UINTN at = 0;
  // The first three fields are little-endian, so bytes 78 56 34 12 print as 12345678; the last
  // eight bytes print in storage order.
  AppendHex(text, at, ReadLe32(b), 8);
  text[at++] = '-';
  AppendHex(text, at, ReadLe16(b + 4), 4);
  text[at++] = '-';
  AppendHex(text, at, ReadLe16(b + 6), 4);
  text[at++] = '-';
  for (int i = 8; i < 16; ++i) {
    if (i == 10) {
      text[at++] = '-';
    }
    AppendHex(text, at, b[i], 2);
  }
  EmitPadded(sink, conversion, text, at);
}

template <typename Out>
void EmitStatus(Sink<Out>& sink, const Conversion& conversion, EFI_STATUS status) {
  if (const CHAR8* name = StatusName(status)) {
    EmitString(sink, conversion, name);
    return;
  }
  // Room for "0x" and 16 digits, again without a terminator.
  CHAR8 text[18] = {'0', 'x'};
  UINTN at = 2;
  AppendHex(text, at, status, 16);
  EmitPadded(sink, conversion, text, at);
}

// Reads a decimal number and leaves p on the first character that is not a digit; without digits
// the result is 0.
template <typename C>
UINTN ParseDigits(const C*& p) {
  UINTN value = 0;
  while (*p >= '0' && *p <= '9') {
    // Accumulating stops once the cap is reached, so the value cannot overflow, but p still moves
    // past the remaining digits or they would be printed as text.
    if (value < kMaxWidth) {
      value = value * 10 + static_cast<UINTN>(*p - '0');
    }
    ++p;
  }
  return value < kMaxWidth ? value : kMaxWidth;
}

// The one place that walks the argument list.
template <typename Out, typename C>
UINTN Format(Sink<Out>& sink, const C* format, VaList args) {
  if (format == nullptr) {
    return sink.Finish();
  }
  for (const C* p = format; *p != 0; ++p) {
    if (*p != '%') {
      sink.Put(static_cast<UINT32>(static_cast<typename UnsignedChar<C>::Type>(*p)));
      continue;
    }
    ++p;
    Conversion conversion;
    // Flags may come in any order and repeat. A leading '0' is consumed here, so in %08d only the
    // 8 reaches ParseDigits.
    for (;; ++p) {
      if (*p == '-') {
        conversion.left = true;
      } else if (*p == '0') {
        conversion.zero = true;
      } else if (*p == '+') {
        conversion.plus = true;
      } else if (*p == ' ') {
        conversion.space = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      const int width = ZK_VA_ARG(args, int);
      if (width < 0) {
        conversion.left = true;
      }
      // Negates in unsigned arithmetic, because negating the smallest int would overflow.
      const UINTN magnitude = width < 0 ? 0 - static_cast<UINTN>(width) : static_cast<UINTN>(width);
      conversion.width = magnitude < kMaxWidth ? magnitude : kMaxWidth;
      ++p;
    } else {
      conversion.width = ParseDigits(p);
    }
    if (*p == '.') {
      ++p;
      // A '.' without digits after it means precision 0, not an absent one.
      conversion.hasPrecision = true;
      if (*p == '*') {
        const int precision = ZK_VA_ARG(args, int);
        // A negative precision counts as none.
        conversion.hasPrecision = precision >= 0;
        conversion.precision = precision >= 0 ? Min(static_cast<UINTN>(precision), kMaxWidth) : 0;
        ++p;
      } else {
        conversion.precision = ParseDigits(p);
      }
    }
    // A single 'l' already selects a 64-bit argument, so the caller must pass one even where long
    // has 32 bits. 'h' is skipped without effect.
    while (*p == 'l' || *p == 'L' || *p == 'h') {
      if (*p != 'h') {
        conversion.wide = true;
      }
      ++p;
    }

    switch (*p) {
      case 0:
        // A lone '%' at the end prints itself.
        sink.Put('%');
        // Must return here: the loop's ++p would step past the terminator.
        return sink.Finish();
      case '%':
        sink.Put('%');
        break;
      case 's':
      case 'S':
        // The conversion letter alone fixes the argument's character type, whatever the format's
        // own type: 's' and 'S' take CHAR16 text, 'a' takes CHAR8.
        EmitString(sink, conversion, ZK_VA_ARG(args, const CHAR16*));
        break;
      case 'a':
        EmitString(sink, conversion, ZK_VA_ARG(args, const CHAR8*));
        break;
      case 'c': {
        const CHAR16 c = static_cast<CHAR16>(ZK_VA_ARG(args, int));
        EmitPadded(sink, conversion, &c, 1);
        break;
      }
      case 'd':
      case 'i': {
        const INT64 value = conversion.wide ? ZK_VA_ARG(args, INT64) : ZK_VA_ARG(args, int);
        // Unsigned negation also handles the smallest INT64, whose magnitude does not fit in
        // INT64.
        const UINT64 magnitude = value < 0 ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
        EmitNumber(sink, conversion, magnitude, value < 0, 10);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        // The argument is fetched at the size the caller pushed, then zero-extended. Both 'x' and
        // 'X' print upper-case digits.
        const UINT64 value = conversion.wide ? ZK_VA_ARG(args, UINT64) : ZK_VA_ARG(args, unsigned int);
        EmitNumber(sink, conversion, value, false, *p == 'u' ? 10 : 16);
        break;
      }
      case 'p': {
        const UINT64 value = reinterpret_cast<UINTN>(ZK_VA_ARG(args, const void*));
        Conversion pointer = conversion;
        // Pointers fill to at least 16 places with zeros, or with trailing spaces under '-'. The
        // change is made on a copy of the conversion.
        pointer.zero = !conversion.left;
        pointer.width = Max<UINTN>(conversion.width, 16);
        EmitNumber(sink, pointer, value, false, 16);
        break;
      }
      case 'g':
        EmitGuid(sink, conversion, ZK_VA_ARG(args, const void*));
        break;
      case 'r':
        EmitStatus(sink, conversion, ZK_VA_ARG(args, EFI_STATUS));
        break;
      default:
        // Unknown conversion: print it as written so the mistake shows.
        sink.Put('%');
        sink.Put(static_cast<UINT32>(static_cast<typename UnsignedChar<C>::Type>(*p)));
        break;
    }
  }
  return sink.Finish();
}

template <typename Out, typename C>
UINTN PrintInto(Out* buffer, UINTN bufferSize, const C* format, VaList args) {
  // bufferSize is in bytes. Without room for a terminator the buffer is left untouched; a 9-byte
  // CHAR16 buffer has 4 slots, so 3 characters and the terminator.
  if (buffer == nullptr || bufferSize < sizeof(Out)) {
    return 0;
  }
  Sink<Out> sink(buffer, bufferSize / sizeof(Out));
  return Format(sink, format, args);
}

template <typename C>
UINTN Measure(const C* format, VaList args) {
  Sink<C> sink(nullptr, 0);
  Format(sink, format, args);
  // Format's own result is 0 for a sink without a buffer, hence Count, which leaves out the
  // terminator.
  return sink.Count();
}

// Formats twice, once to measure and once to write, so arguments that point to text must not
// change in between. The caller owns the returned pool buffer.
template <typename C>
C* PoolFormat(const C* format, VaList args) {
  if (format == nullptr) {
    return nullptr;
  }
  VaList counting;
  // Measuring consumes an argument list, so it works on a copy and leaves args at its start for
  // the second pass.
  ZK_VA_COPY(counting, args);
  const UINTN length = Measure(format, counting);
  ZK_VA_END(counting);
  // Text that is too long is refused, not truncated.
  if (length >= kMaxStringLength) {
    return nullptr;
  }
  const UINTN size = (length + 1) * sizeof(C);
  C* buffer = static_cast<C*>(AllocatePool(size));
  if (buffer != nullptr) {
    Sink<C> sink(buffer, length + 1);
    Format(sink, format, args);
  }
  return buffer;
}

}  // namespace

UINTN UnicodeVSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, VaList args) {
  return PrintInto(buffer, bufferSize, format, args);
}

UINTN UnicodeSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN written = PrintInto(buffer, bufferSize, format, args);
  ZK_VA_END(args);
  return written;
}

UINTN UnicodeVSPrintAsciiFormat(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, VaList args) {
  return PrintInto(buffer, bufferSize, format, args);
}

UINTN UnicodeSPrintAsciiFormat(CHAR16* buffer, UINTN bufferSize, const CHAR8* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN written = PrintInto(buffer, bufferSize, format, args);
  ZK_VA_END(args);
  return written;
}

UINTN AsciiVSPrint(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, VaList args) {
  return PrintInto(buffer, bufferSize, format, args);
}

UINTN AsciiSPrint(CHAR8* buffer, UINTN bufferSize, const CHAR8* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN written = PrintInto(buffer, bufferSize, format, args);
  ZK_VA_END(args);
  return written;
}

// Characters of the format or its arguments outside ASCII come out as '?'.
UINTN AsciiSPrintUnicodeFormat(CHAR8* buffer, UINTN bufferSize, const CHAR16* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN written = PrintInto(buffer, bufferSize, format, args);
  ZK_VA_END(args);
  return written;
}

// Counts characters, not bytes, and consumes args; a buffer needs one more character for the
// terminator.
UINTN VSPrintLength(const CHAR16* format, VaList args) { return Measure(format, args); }

UINTN SPrintLength(const CHAR16* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN length = Measure(format, args);
  ZK_VA_END(args);
  return length;
}

UINTN AsciiSPrintLength(const CHAR8* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  const UINTN length = Measure(format, args);
  ZK_VA_END(args);
  return length;
}

// Gives nullptr for a null format, for text at or over the string limit, or when allocation fails.
CHAR16* PoolVPrint(const CHAR16* format, VaList args) { return PoolFormat(format, args); }

CHAR16* PoolPrint(const CHAR16* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  CHAR16* text = PoolFormat(format, args);
  ZK_VA_END(args);
  return text;
}

CHAR8* AsciiPoolPrint(const CHAR8* format, ...) {
  VaList args;
  ZK_VA_START(args, format);
  CHAR8* text = PoolFormat(format, args);
  ZK_VA_END(args);
  return text;
}

// Returns a static string that must not be freed, or nullptr for an unnamed status, which
// EmitStatus then prints in hex.
const CHAR8* StatusName(EFI_STATUS status) {
  // The index is the status without its error bit, so order matters: error 14 is EFI_NOT_FOUND.
  // The nullptr entries hold the places of codes 29 and 30 so that EFI_END_OF_FILE stays at 31.
  static constexpr const CHAR8* kErrors[] = {
      "EFI_SUCCESS",
      "EFI_LOAD_ERROR",
      "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",
      "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",
      "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING",
      "EFI_TIMEOUT",
      "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",
      "EFI_ABORTED",
      "EFI_ICMP_ERROR",
      "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",
      nullptr,
      nullptr,
      "EFI_END_OF_FILE",
      "EFI_INVALID_LANGUAGE",
      "EFI_COMPROMISED_DATA",
      "EFI_IP_ADDRESS_CONFLICT",
      "EFI_HTTP_ERROR",
  };
  static constexpr const CHAR8* kWarnings[] = {
      nullptr,
      "EFI_WARN_UNKNOWN_GLYPH",
      "EFI_WARN_DELETE_FAILURE",
      "EFI_WARN_WRITE_FAILURE",
      "EFI_WARN_BUFFER_TOO_SMALL",
      "EFI_WARN_STALE_DATA",
      "EFI_WARN_FILE_SYSTEM",
      "EFI_WARN_RESET_REQUIRED",
  };
  static constexpr const CHAR8* kRecoveryErrors[] = {
      nullptr,
      "ErrDownloadUrlNotConfigured",
      "ErrConfigUrlNotConfigured",
      "ErrRamDiskCreate",
      "ErrInstallFilesDownload",
      "ErrBoot",
      "ErrInvalidDownloadUrl",
      "ErrBadManifestSignature",
      "ErrBadFileHash",
      "ErrFileSave",
      "ErrFileRead",
      "ErrFileDownload",
      "ErrBadFileSize",
      "ErrTransferTimeout",
      "ErrFileCopy",
      "ErrNoValidManifest",
      "ErrNoRecoverySource",
      "ErrLocalRecoveryLaunch",
      "ErrDownloadRetriesExhausted",
  };
  if (status == EFI_SUCCESS) {
    return kErrors[0];
  }
  // The error bit alone is no status of its own, least of all EFI_SUCCESS.
  if ((status & EFI_MAX_BIT) != 0 && status != EFI_MAX_BIT && (status & ~EFI_MAX_BIT) < CountOf(kErrors)) {
    return kErrors[status & ~EFI_MAX_BIT];
  }
  // Error statuses are far above this small table's size, so only codes with the error bit clear
  // match.
  if (status < CountOf(kWarnings)) {
    return kWarnings[status];
  }
  const EFI_STATUS recoveryBase = ZK_RECOVERY_ERROR(0);
  // Checking that status is above the base first keeps the unsigned subtraction from wrapping.
  if (status > recoveryBase && status - recoveryBase < CountOf(kRecoveryErrors)) {
    return kRecoveryErrors[status - recoveryBase];
  }
  return nullptr;
}

}  // namespace zk
