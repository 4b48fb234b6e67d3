// The texts of the System Information page, built from plain values: each function calls no
// service, so every format can be checked alone. Output buffers are sized in characters,
// terminator included, and always terminated.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// The System BIOS line: version, two spaces, release date, each piece appended only while the
// line stays within 99 characters.
inline constexpr UINTN kBiosLineCharacters = 99;
void FormatBiosLine(const CHAR16* version, const CHAR16* date, CHAR16* out, UINTN outCharacters);

// A cache Installed Size word in KiB: bit 15 counts 64-KiB units. 0xFFFF (see the dword) gives
// the dword's value in the same way (bit 31 for 64-KiB units).
UINT64 CacheSizeKib(UINT16 word, bool hasDword, UINT32 dword);
// "0", or the size in the largest of KB, MB, GB that divides it: "1280 KB", "1 MB", "24 MB".
void FormatCacheSize(UINT64 kib, CHAR16* out, UINTN outCharacters);

// Serial, year, month and day of an SBDS battery: "%05d %04d/%02d/%02d".
void FormatBattery(UINT16 serial, UINT16 date, CHAR16* out, UINTN outCharacters);

// Mebibytes of a mapped range given in KiB (the 32-bit fields, or the extended byte addresses
// when the 32-bit starting address is 0xFFFFFFFF); 0 when the range is empty or reversed.
UINT64 MappedRangeMib(UINT32 startKib, UINT32 endKib, bool hasExtended, UINT64 startByte, UINT64 endByte);

// Gibibytes of a memory device from its Size word: 0xFFFF unknown (0), 0x7FFF the Extended
// Size in MiB, bit 15 KiB units, else MiB. False when the extended size is needed but absent.
bool DeviceSizeGib(UINT16 size, bool hasExtended, UINT32 extendedMib, UINT32* gib);

// Upper-case hexadecimal without leading zeros ("0" for 0).
void FormatHex(UINT64 value, CHAR16* out, UINTN outCharacters);

// Feature Byte lines: 1 for at most 50 characters, else ceil(length / 50). Line k (0-based) of
// n starts at *start and holds *count characters: length div n each, the first length mod n
// one more.
UINTN FeatureByteLineCount(UINTN length);
void FeatureByteLine(UINTN length, UINTN lines, UINTN k, UINTN* start, UINTN* count);

}  // namespace zk::setup
