// The Fast Boot bit in CMOS, kept equal to the "Fast Boot" setup option (byte 2 of
// ZK_BootOptions).
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

inline constexpr UINTN kBootOptionsSize = 6;
inline constexpr UINTN kBootOptionsFastBoot = 2;

// Sets bit 0 of CMOS byte 0x6B when enabled, clears it otherwise; the other bits are kept.
void WriteFastBootBit(bool enabled);

// The bit as the stored ZK_BootOptions says; nothing changes when the variable cannot be read
// or is shorter than its record. For leaving setup without its changes: the bit was written when
// the option was toggled.
void RestoreFastBootBitFromStore();

}  // namespace zk::setup
