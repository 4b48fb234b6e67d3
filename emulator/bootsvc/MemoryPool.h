// Pool, pages and the raw memory of one boot, with the accounting and the allocation fault
// injection the tests use. Pool blocks are host allocations tracked by address, so a free of an
// unknown pointer or a second free is reported as a fault instead of corrupting the host heap;
// freed pool is poisoned before release. Pages are host memory at fixed addresses that serve
// as physical addresses.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "emulator/bootsvc/BootRecords.h"
#include "emulator/bootsvc/EventQueue.h"
#include "emulator/bootsvc/PageArena.h"
#include "emulator/core/Machine.h"

namespace zkemu {

class MemoryPool {
 public:
  // Faults go to machine; the levels the services may be called at are read from events.
  MemoryPool(Machine& machine, EventQueue& events);
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // The boot services of this object.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                          UINT32* descriptorVersion);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS FreePool(void* buffer);

  // Zeroed memory owned by the boot, released when it ends; for tables the platform hands out.
  void* AllocateBootMemory(size_t size);

  // Counts an allocation (pool, pages, an image's load); false when fault injection fails it.
  bool CountAllocation();
  // Fails the nth counted allocation from now on, 1 = the next one, 0 = off. Between
  // BeginPlatformSetUp and BeginDriverDispatch, allocations are not counted towards it, so the
  // services' own set-up does not use it up.
  void FailAllocation(uint64_t nth) { failAllocationAt_ = nth; }
  void BeginPlatformSetUp() { countAllocations_ = false; }
  // What exists from here on is the drivers': counted for fault injection and the audit.
  void BeginDriverDispatch();
  bool DriverDispatch() const { return countAllocations_; }

  const AllocationStats& stats() const { return stats_; }
  int64_t PoolBalance() const { return stats_.poolBytes; }  // Net pool held now, all owners.
  int64_t DriverPoolBalance() const { return stats_.poolBytes - platformPool_; }
  bool OwnsPool(const void* p) const { return pool_.count(const_cast<void*>(p)) != 0; }
  // The key GetMemoryMap gives; any allocation or free makes an earlier one stale.
  uint64_t MapKey() const { return mapKey_; }

  // The end of a boot: every block released, the counts from zero.
  void Reset();

  // Pool released while it still holds these bytes is a fault (kept across boots).
  void WatchSecret(std::vector<uint8_t> secret) { secrets_.push_back(std::move(secret)); }

 private:
  Machine& machine_;
  EventQueue& events_;
  std::map<void*, PoolBlock> pool_;
  std::map<void*, uint64_t> freedPool_;  // Freed block -> its allocation number.
  std::vector<std::vector<uint8_t>> secrets_;
  void CheckReleased(const void* block, size_t size, uint64_t ordinal, const char* how);
  std::map<uint64_t, PageBlock> pages_;
  // Page memory at fixed addresses: below 4 GiB first, as firmware prefers, then above.
  PageArena lowPages_{0x40000000ull, 0x3FC00000ull};
  PageArena highPages_{0x500000000000ull, 64ull << 30};
  std::vector<void*> bootMemory_;
  AllocationStats stats_;
  uint64_t failAllocationAt_ = 0;
  bool countAllocations_ = true;
  int64_t platformPool_ = 0;
  uint64_t mapKey_ = 1;
};

}  // namespace zkemu
