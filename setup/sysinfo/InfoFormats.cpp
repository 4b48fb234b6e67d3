/*
 * Turns raw firmware values into display text or plain numbers for the System Information lines.
 * The size functions decode packed words into KiB, MiB or GiB, and the Format functions write text
 * into the caller's buffer. The Feature Byte pair works in order: the line count comes first and
 * is then passed to the split.
 */
#include "setup/sysinfo/InfoFormats.h"

#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/protocol/Smbios.h"

namespace zk::setup {
namespace {

constexpr UINTN kFeatureLineCharacters = 50;

}  // namespace

void FormatBiosLine(const CHAR16* version, const CHAR16* date, CHAR16* out, UINTN outCharacters) {
  out[0] = 0;
  const CHAR16* pieces[] = {version, u"  ", date};
  UINTN length = 0;
  for (const CHAR16* piece : pieces) {
    const UINTN add = StrLen(piece);
    // A piece that does not fit is skipped, not cut, and later pieces are still tried: a
    // 120-character version leaves the two spaces and the date.
    if (length + add <= kBiosLineCharacters && length + add < outCharacters) {
      StrCatS(out, outCharacters, piece);
      length += add;
    }
  }
}

// For example, word 0x8010 gives 16 * 64 = 1024 KiB, while 0x0500 gives 1280 KiB.
UINT64 CacheSizeKib(UINT16 word, bool hasDword, UINT32 dword) {
  if (word == 0xFFFF && hasDword) {
    return (dword & 0x80000000u) != 0 ? static_cast<UINT64>(dword & 0x7FFFFFFFu) * 64 : dword;
  }
  return (word & SMBIOS_CACHE_SIZE_64K_GRANULARITY) != 0 ? static_cast<UINT64>(word & 0x7FFF) * 64 : word;
}

void FormatCacheSize(UINT64 kib, CHAR16* out, UINTN outCharacters) {
  // Zero divides evenly by 1024, so without this exit it would come out as "0 GB".
  if (kib == 0) {
    UnicodeSPrint(out, outCharacters * sizeof(CHAR16), u"0");
    return;
  }
  static const CHAR16* const kUnits[] = {u" KB", u" MB", u" GB"};
  UINTN divisions = 0;
  // Divides only while nothing is lost: 24576 becomes 24 and stops at MB, while 1280 leaves a
  // remainder and stays in KB.
  while (divisions < 2 && kib % 1024 == 0) {
    kib /= 1024;
    ++divisions;
  }
  UnicodeSPrint(out, outCharacters * sizeof(CHAR16), u"%lu%s", kib, kUnits[divisions]);
}

void FormatBattery(UINT16 serial, UINT16 date, CHAR16* out, UINTN outCharacters) {
  // The date packs years since 1980 above bit 9, the month in bits 5 to 8 and the day in bits 0 to
  // 4: 0x5ACF is 2025/06/15.
  UnicodeSPrint(out, outCharacters * sizeof(CHAR16), u"%05d %04d/%02d/%02d", serial, (date >> 9) + 1980,
                (date >> 5) & 0xF, date & 0x1F);
}

UINT64 MappedRangeMib(UINT32 startKib, UINT32 endKib, bool hasExtended, UINT64 startByte, UINT64 endByte) {
  if (startKib == 0xFFFFFFFFu && hasExtended) {
    return endByte >= startByte ? (endByte - startByte + 1) / (1024 * 1024) : 0;
  }
  // The end address is inclusive, hence the + 1: 0 to 0x3FFFFF KiB is 4096 MiB. Widening first
  // keeps a range ending at 0xFFFFFFFF from wrapping to 0.
  return endKib >= startKib ? (static_cast<UINT64>(endKib) - startKib + 1) / 1024 : 0;
}

bool DeviceSizeGib(UINT16 size, bool hasExtended, UINT32 extendedMib, UINT32* gib) {
  if (size == 0xFFFF) {
    *gib = 0;
  } else if (size == 0x7FFF) {
    if (!hasExtended) {
      return false;
    }
    *gib = extendedMib / 1024;
  } else if ((size & 0x8000) != 0) {
    *gib = (size & 0x7FFFu) / (1024 * 1024);
  } else {
    *gib = size / 1024u;
  }
  return true;
}

void FormatHex(UINT64 value, CHAR16* out, UINTN outCharacters) {
  UnicodeSPrint(out, outCharacters * sizeof(CHAR16), u"%lX", value);
}

UINTN FeatureByteLineCount(UINTN length) {
  return length <= kFeatureLineCharacters ? 1 : (length + kFeatureLineCharacters - 1) / kFeatureLineCharacters;
}

void FeatureByteLine(UINTN length, UINTN lines, UINTN k, UINTN* start, UINTN* count) {
  // lines must not be 0. For 101 characters on 3 lines, base is 33 and longer is 2, so the lines
  // start at 0, 34 and 68 and hold 34, 34 and 33.
  const UINTN base = length / lines, longer = length % lines;
  *start = k * base + (k < longer ? k : longer);
  *count = base + (k < longer ? 1 : 0);
}

}  // namespace zk::setup
