// The virtual clock: Stall, timers, countdowns, the PM timer and the TSC all follow it, so the
// same scenario gives the same trace.
#pragma once

#include <cstdint>

namespace zkemu {

class VirtualClock {
 public:
  uint64_t NowUs() const { return nowUs_; }
  const uint64_t* NowPointer() const { return &nowUs_; }
  // Moves time forward; the machine fires timers that fall due (see EmulatedMachine).
  void Advance(uint64_t us) { nowUs_ += us; }
  void Reset(uint64_t us = 0) { nowUs_ = us; }

 private:
  uint64_t nowUs_ = 0;
};

}  // namespace zkemu
