/*
 * Hands out the pool and pages of one boot and keeps the books on them. A request passes its
 * argument checks and then CountAllocation, where an injected failure strikes, before memory is
 * taken from the host heap or from one of the two arenas. Blocks are patterned when handed out and
 * again when freed, and a successful allocation or free moves mapKey_. Reset drops the blocks and
 * the statistics, while the watched secrets, the map key and the injection countdown carry over
 * into the next boot.
 */
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emulator/bootsvc/MemoryPool.h"

namespace zkemu {

namespace {

// Differs from kFresh so that a dump tells released memory from memory that was never written.
constexpr uint8_t kPoison = 0xAF;
constexpr size_t kHugePageBytes = 2u << 20;
// Pool requests from this size up come from aligned_alloc with huge pages; smaller ones come from
// malloc.
constexpr size_t kHugePoolBytes = 8u << 20;
constexpr uint8_t kFresh = 0xCC;
// Pages beyond this are patterned only at their ends: touching all of a 1 GiB RAM disk would
// cost the host that much resident memory for nothing.
constexpr size_t kFullPatternBytes = 16u << 20;
// Must not exceed kFullPatternBytes: Pattern writes this much at each end of a larger block
// without checking that it fits.
constexpr size_t kEdgePatternBytes = 64u << 10;
// Descriptors are spaced wider than the structure, as on real firmware, so that a caller who
// steps through the map by sizeof instead of the descriptor size reads garbage here too.
constexpr size_t kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

// A 1 GiB block gets 64 KiB at its start and 64 KiB at its end. The middle keeps its content, so a
// missing pattern there says nothing about whether the block was used.
void Pattern(void* p, size_t size, uint8_t value) {
  if (size <= kFullPatternBytes) {
    std::memset(p, value, size);
    return;
  }
  std::memset(p, value, kEdgePatternBytes);
  std::memset(static_cast<uint8_t*>(p) + size - kEdgePatternBytes, value, kEdgePatternBytes);
}

// Values from EfiMaxMemoryType up to 0x6FFFFFFF fail both halves of the test. Conventional,
// persistent and unaccepted memory are refused because they describe memory nobody has allocated.
bool ValidPoolType(EFI_MEMORY_TYPE type) {
  // OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000..) types are allowed; reserved ones are not.
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
          type != EfiUnacceptedMemoryType) ||
         static_cast<uint32_t>(type) >= 0x70000000u;
}

}  // namespace

// Both references are kept, so the machine and the event queue must outlive the pool.
MemoryPool::MemoryPool(Machine& machine, EventQueue& events) : machine_(machine), events_(events) {}

// Reset can still report a fault here, which is another reason the machine has to be alive.
MemoryPool::~MemoryPool() { Reset(); }

// The running number becomes the ordinal that fault messages name, and it grows even while
// injection counting is off. After FailAllocation(2) the first counted call takes the countdown to
// 1 and passes, the second takes it to 0 and fails; 0 also means off, so later calls succeed
// again.
bool MemoryPool::CountAllocation() {
  ++stats_.allocations;
  if (failAllocationAt_ != 0 && countAllocations_) {
    if (--failAllocationAt_ == 0) {
      machine_.trace().Record({.kind = TraceKind::AllocFail,
                               .source = "boot-services",
                               .summary = "allocation " + std::to_string(stats_.allocations) + " failed (injected)",
                               .fields = {}});
      return false;
    }
  }
  return true;
}

EFI_STATUS MemoryPool::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (buffer == nullptr || !ValidPoolType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("AllocatePool called at TPL " + std::to_string(events_.Tpl()));
  }
  *buffer = nullptr;
  // Counted before the size limit is looked at, so an oversized request also uses up a number and
  // an injection step.
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Besides refusing absurd sizes, the limit keeps the rounding to huge pages below from
  // overflowing.
  if (size > (1ull << 40)) {
    return EFI_OUT_OF_RESOURCES;
  }
  void* p = nullptr;
  if (size >= kHugePoolBytes) {
    // A download or a file read back whole: in huge pages, as the page memory is, so that the
    // host does not fault it in 4 KiB at a time.
    const size_t rounded = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    // aligned_alloc wants a size that is a multiple of the alignment, so 9 MiB becomes 10 MiB.
    // pool_ still records the size the caller asked for.
    p = std::aligned_alloc(kHugePageBytes, rounded);
    if (p != nullptr) {
      // The result is ignored: without huge pages the block works the same, only slower to fill.
      madvise(p, rounded, MADV_HUGEPAGE);
    }
  } else {
    // malloc(0) may return null, which would look like exhausted memory; one byte gives an empty
    // request its own pointer.
    p = std::malloc(size == 0 ? 1 : size);
  }
  if (p == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Fresh pool is not zeroed in firmware; a recognisable pattern catches reads of it.
  Pattern(p, size, kFresh);
  pool_[p] = {size, type, stats_.allocations};
  // The host heap reuses addresses. Dropping the old entry keeps an address from being listed as
  // live and freed at once.
  freedPool_.erase(p);
  ++mapKey_;  // Pool may grow the map in firmware: a key taken before is no longer current.
  stats_.poolBytes += static_cast<int64_t>(size);
  stats_.poolByType[type] += static_cast<int64_t>(size);
  *buffer = p;
  return EFI_SUCCESS;
}


EFI_STATUS MemoryPool::FreePool(void* buffer) {
  if (buffer == nullptr) {
    machine_.Fault("FreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("FreePool called at TPL " + std::to_string(events_.Tpl()));
  }
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    // No addresses in the text: the trace must read the same on every run.
    auto freed = freedPool_.find(buffer);
    // A pointer freed earlier in this boot is named by its allocation number; anything else was
    // never handed out here or points inside a block.
    machine_.Fault(freed != freedPool_.end() ? "double free of pool (allocation " + std::to_string(freed->second) + ")"
                                    : "FreePool of an unknown pointer");
    return EFI_INVALID_PARAMETER;
  }
  stats_.poolBytes -= static_cast<int64_t>(it->second.size);
  stats_.poolByType[it->second.type] -= static_cast<int64_t>(it->second.size);
  // Has to come before the poison, which would wipe out the bytes being searched for.
  CheckReleased(buffer, it->second.size, it->second.ordinal, "freed");
  Pattern(buffer, it->second.size, kPoison);
  // The ordinal is copied before the erase below makes the iterator invalid.
  freedPool_[buffer] = it->second.ordinal;
  pool_.erase(it);
  std::free(buffer);
  ++mapKey_;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryPool::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidPoolType(memoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("AllocatePages called at TPL " + std::to_string(events_.Tpl()));
  }
  if (pages == 0 || pages > (1ull << 28)) {
    // The upper limit is 2^28 pages, 1 TiB at 4 KiB each, which also keeps the later
    // multiplication by the page size from overflowing.
    return pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  if (type == AllocateAddress && *memory % EFI_PAGE_SIZE != 0) {
    return EFI_NOT_FOUND;
  }
  if (!CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::optional<uint64_t> placed;
  // The low arena is tried first. An arena that got no address range has Base and End of 0, so no
  // requested address falls into it, and its Allocate finds nothing.
  for (PageArena* arena : {&lowPages_, &highPages_}) {
    if (type == AllocateAddress) {
      if (*memory >= arena->Base() && *memory < arena->End()) {
        placed = arena->Allocate(pages, arena->End(), *memory);
      }
    } else {
      // The caller's highest address is inclusive and the arena's limit exclusive, hence the + 1:
      // 0xFFFFFFFF becomes 0x100000000. The min keeps UINT64_MAX from wrapping to 0.
      uint64_t limit = type == AllocateMaxAddress ? std::min<uint64_t>(*memory, UINT64_MAX - 1) + 1 : UINT64_MAX;
      placed = arena->Allocate(pages, limit);
    }
    if (placed) {
      break;
    }
  }
  if (!placed) {
    // A request free to go anywhere failed for lack of room; one bound to an address or a limit
    // failed because that place is not available.
    return type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  }
  uint64_t address = *placed;
  // The physical address is also the host pointer, so callers can cast it and use it directly.
  void* p = reinterpret_cast<void*>(address);
  Pattern(p, pages * EFI_PAGE_SIZE, kFresh);
  pages_[address] = {pages, memoryType};
  stats_.pagesHeld += pages;
  ++mapKey_;
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryPool::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  events_.RequireTpl("FreePages", TPL_NOTIFY);
  if (memory % EFI_PAGE_SIZE != 0 || pages == 0) {
    machine_.Fault(pages == 0 ? "FreePages of 0 pages" : "FreePages of an address that is not page-aligned");
    return EFI_INVALID_PARAMETER;
  }
  // Only the start address of an allocation is a key here; an address inside one counts as
  // unknown.
  auto it = pages_.find(memory);
  if (it == pages_.end()) {
    machine_.Fault("FreePages of memory not allocated by AllocatePages");
    return EFI_NOT_FOUND;
  }
  if (it->second.pages != pages) {
    // Partial frees are legal in firmware but no caller of ours needs them; refuse loudly.
    machine_.Fault("FreePages of " + std::to_string(pages) + " pages from an allocation of " + std::to_string(it->second.pages));
    return EFI_INVALID_PARAMETER;
  }
  // The poison is written first because Free takes away access to the pages, and a write after it
  // would crash the host process.
  Pattern(reinterpret_cast<void*>(memory), pages * EFI_PAGE_SIZE, kPoison);
  (memory < lowPages_.End() && memory >= lowPages_.Base() ? lowPages_ : highPages_).Free(memory, pages);
  stats_.pagesHeld -= pages;
  pages_.erase(it);
  ++mapKey_;
  return EFI_SUCCESS;
}

// The descriptor size and version are filled in before the buffer is checked, so a first call with
// size 0 learns them along with the needed size. The key is given only with a complete map.
EFI_STATUS MemoryPool::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                                         UINT32* descriptorVersion) {
  events_.RequireTpl("GetMemoryMap", TPL_NOTIFY);
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The allocations of this boot plus one conventional region, in address order.
  std::vector<EFI_MEMORY_DESCRIPTOR> entries;
  for (const auto& [address, block] : pages_) {
    entries.push_back({block.type, address, 0, block.pages, 0xF});
  }
  // Allocations can split the free space, so each free range becomes its own conventional entry.
  // Pool blocks do not appear in the map.
  for (const PageArena* arena : {&lowPages_, &highPages_}) {
    for (const auto& [address, count] : arena->FreeRanges()) {
      entries.push_back({EfiConventionalMemory, address, 0, count, 0xF});
    }
  }
  // Allocated and free ranges interleave, so appending one group after the other does not give
  // address order.
  std::sort(entries.begin(), entries.end(), [](const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
    return a.PhysicalStart < b.PhysicalStart;
  });
  // The descriptor is 40 bytes and the spacing 48, so three entries need 144 bytes.
  UINTN needed = entries.size() * kDescriptorSize;
  if (descriptorSize != nullptr) {
    *descriptorSize = kDescriptorSize;
  }
  if (descriptorVersion != nullptr) {
    *descriptorVersion = 1;
  }
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* out = reinterpret_cast<uint8_t*>(map);
  // Clears the gap after each descriptor too, which the copies below do not reach.
  std::memset(out, 0, needed);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(out + i * kDescriptorSize, &entries[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *size = needed;
  if (mapKey != nullptr) {
    *mapKey = mapKey_;
  }
  return EFI_SUCCESS;
}

// Never returns null, since running out of memory aborts. These blocks are outside the statistics
// and fault injection, and FreePool does not know them.
void* MemoryPool::AllocateBootMemory(size_t size) {
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) {
    std::abort();
  }
  bootMemory_.push_back(p);
  return p;
}

// Takes the pool held so far as the platform's share: with 5000 bytes held now, DriverPoolBalance
// starts at 0 and shows only what comes later.
void MemoryPool::BeginDriverDispatch() {
  countAllocations_ = true;
  platformPool_ = stats_.poolBytes;
}

// Reports at most one fault per block, however many secrets it holds. std::search returns the end
// of the block when a secret is not in it.
void MemoryPool::CheckReleased(const void* block, size_t size, uint64_t ordinal, const char* how) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (const std::vector<uint8_t>& secret : secrets_) {
    if (std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size) {
      machine_.Fault("pool " + std::string(how) + " with an entered password in it (allocation " +
                     std::to_string(ordinal) + ")");
      return;
    }
  }
}

// Pool still held is searched for secrets before it goes. pages_ and the arenas have to be cleared
// together, or FreePages would accept addresses the arenas have already taken back.
void MemoryPool::Reset() {
  for (auto& [p, block] : pool_) {
    CheckReleased(p, block.size, block.ordinal, "discarded at the end of the boot");
    std::free(p);
  }
  pool_.clear();
  freedPool_.clear();
  pages_.clear();
  lowPages_.Reset();
  highPages_.Reset();
  for (void* p : bootMemory_) {
    std::free(p);
  }
  bootMemory_.clear();
  stats_ = {};
  platformPool_ = 0;
}

}  // namespace zkemu
