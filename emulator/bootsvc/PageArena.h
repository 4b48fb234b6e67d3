// Page memory at fixed host addresses, so that "physical" addresses (RAM disk bounds, buffers
// recorded in device paths and variables) are the same on every run and every boot, as on a
// real machine with the same configuration. A range of address space is reserved once and
// handed out first-fit; freed pages are returned to the host and made inaccessible, so a use
// after FreePages stops at the culprit.
//
// If the fixed range is not available the arena takes whatever range the host gives: still
// correct, only no longer reproducible across runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace zkemu {

class PageArena {
 public:
  PageArena(uint64_t preferredBase, uint64_t bytes);
  ~PageArena();
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  bool Usable() const { return base_ != 0; }
  uint64_t Base() const { return base_; }
  uint64_t End() const { return base_ + size_; }

  // First fit at or below `maxEnd` (exclusive), or exactly at `at` when given.
  std::optional<uint64_t> Allocate(uint64_t pages, uint64_t maxEnd, std::optional<uint64_t> at = std::nullopt);
  void Free(uint64_t address, uint64_t pages);
  // Everything back, as a reset does.
  void Reset();
  // Free ranges (address -> pages), for the memory map.
  const std::map<uint64_t, uint64_t>& FreeRanges() const { return free_; }

 private:
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::map<uint64_t, uint64_t> free_;  // Address -> pages, coalesced.
  std::map<uint64_t, uint64_t> used_;
};

}  // namespace zkemu
