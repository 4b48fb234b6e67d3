// The virtual clock: Stall, timers, countdowns, the PM timer and the TSC all follow it, so the
// same scenario gives the same trace.
#pragma once

#include <cstdint>
#include <functional>

namespace zkemu {

class VirtualClock {
 public:
  uint64_t NowUs() const { return nowUs_; }
  const uint64_t* NowPointer() const { return &nowUs_; }
  // Moves time forward; the machine fires timers that fall due (see EmulatedMachine).
  void Advance(uint64_t us) {
    if (advanceHook_) {
      advanceHook_(us);
    } else {
      nowUs_ += us;
    }
  }
  void Reset(uint64_t us = 0) { nowUs_ = us; }
  // Sets the time without side effects; for the machine while it steps through due timers.
  void Set(uint64_t us) { nowUs_ = us; }
  // Installed by the machine so that any advance (Stall, a device polled by a driver) fires
  // the timers that fall due.
  void SetAdvanceHook(std::function<void(uint64_t)> hook) { advanceHook_ = std::move(hook); }

 private:
  uint64_t nowUs_ = 0;
  std::function<void(uint64_t)> advanceHook_;
};

}  // namespace zkemu
