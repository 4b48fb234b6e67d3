// The CMOS upper bank (index port 0x72, data port 0x73), shared by both drivers.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::common {

inline constexpr UINT16 kCmosIndexPort = 0x72;
inline constexpr UINT16 kCmosDataPort = 0x73;

// Bytes 0x10 to 0x5D are covered by a 16-bit sum stored at 0x5E (high) and 0x5F (low).
inline constexpr UINT8 kCmosChecksumFirst = 0x10;
inline constexpr UINT8 kCmosChecksumLast = 0x5D;
inline constexpr UINT8 kCmosChecksumHigh = 0x5E;
inline constexpr UINT8 kCmosChecksumLow = 0x5F;

// The Fast Boot bit: bit 0 of byte 0x6B.
inline constexpr UINT8 kCmosFastBootIndex = 0x6B;
inline constexpr UINT8 kCmosFastBootBit = 0x01;

UINT8 ReadCmos(UINT8 index);

// Writes one byte; an index inside the checksummed range also rewrites the checksum.
void WriteCmos(UINT8 index, UINT8 value);

}  // namespace zk::common
