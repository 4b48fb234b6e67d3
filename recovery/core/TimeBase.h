// The time base: time-stamp-counter ticks per second, for the nanosecond clock of the progress
// screens.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::recovery {

inline constexpr UINT16 kPmTimerPort = 0x1808;
// 363 ticks of the 3.579545 MHz PM timer last 1/9861 s.
inline constexpr UINT32 kPmTimerSpan = 363;
inline constexpr UINT64 kPmTimerSpansPerSecond = 9861;

// Whether the 24-bit PM timer has advanced by kPmTimerSpan ticks from start to now, across a
// wrap of the counter.
constexpr bool PmTimerSpanElapsed(UINT32 start, UINT32 now) { return ((start + kPmTimerSpan - now) & 0x800000u) != 0; }

// From the time-base HOB when the firmware passed one, else measured against the PM timer with
// interrupts disabled (the previous interrupt state is restored). Without a PM timer that
// advances, measured against Stall instead. Stored in gTscTicksPerSecond.
UINT64 EstablishTimeBase();

// Nanoseconds since the time-stamp counter started, 0 without a time base.
UINT64 NowNanoseconds();

}  // namespace zk::recovery
