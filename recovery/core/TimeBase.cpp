#include "recovery/core/TimeBase.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Hardware.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/RecoveryLibrary.h"

namespace zk::recovery {
namespace {

// Reads of a counter that never moves before it is taken as absent (about 10 ms of port reads).
constexpr UINT32 kStuckReads = 10000;
// Bounds the whole wait (a span is about 100 port reads).
constexpr UINT32 kMaxReads = 1000000;

UINT32 ReadPmTimer() { return IoRead32(kPmTimerPort) & 0xFFFFFFu; }

// 0 when the PM timer does not advance.
UINT64 MeasureAgainstPmTimer() {
  const bool enabled = SaveAndDisableInterrupts();
  const UINT32 start = ReadPmTimer();
  const UINT64 tscStart = ReadTsc();
  UINT32 previous = start;
  UINT32 unchanged = 0;
  bool elapsed = false;
  for (UINT32 reads = 0; reads < kMaxReads && unchanged < kStuckReads; ++reads) {
    const UINT32 now = ReadPmTimer();
    if (PmTimerSpanElapsed(start, now)) {
      elapsed = true;
      break;
    }
    unchanged = now == previous ? unchanged + 1 : 0;
    previous = now;
  }
  const UINT64 tscEnd = ReadTsc();
  RestoreInterrupts(enabled);
  return elapsed ? (tscEnd - tscStart) * kPmTimerSpansPerSecond : 0;
}

UINT64 MeasureAgainstStall() {
  const UINT64 tscStart = ReadTsc();
  static_cast<void>(gBS->Stall(1000));  // Stall has no failure to report
  return (ReadTsc() - tscStart) * 1000;
}

}  // namespace

UINT64 EstablishTimeBase() {
  UINT64 ticks = TimeBaseFromHob();
  if (ticks == 0) {
    ticks = MeasureAgainstPmTimer();
  }
  if (ticks == 0) {
    ticks = MeasureAgainstStall();
  }
  gTscTicksPerSecond = ticks;
  return ticks;
}

UINT64 NowNanoseconds() {
  if (gTscTicksPerSecond == 0) {
    return 0;
  }
  const UINT64 tsc = ReadTsc();
  // Split to keep tsc * 1e9 from overflowing.
  return tsc / gTscTicksPerSecond * 1000000000ull + tsc % gTscTicksPerSecond * 1000000000ull / gTscTicksPerSecond;
}

}  // namespace zk::recovery
