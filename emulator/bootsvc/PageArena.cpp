/*
 * Manages one reserved range of address space by switching page access on and off. The range
 * starts out inaccessible; Allocate opens the pages it picks, and Free and Reset drop their
 * content and close them again. free_ and used_ split the range between them, and a base_ of 0
 * marks an arena that got no range and serves no request.
 */
#include "emulator/bootsvc/PageArena.h"

#include <sys/mman.h>

#include "platform/uefi/Memory.h"

namespace zkemu {
namespace {

constexpr uint64_t kHugePageBytes = 2 << 20;

}  // namespace

// PROT_NONE with MAP_NORESERVE takes only address space, so many gigabytes can be reserved without
// using memory. If both attempts fail, base_ stays 0.
PageArena::PageArena(uint64_t preferredBase, uint64_t bytes) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* p = mmap(reinterpret_cast<void*>(preferredBase), bytes, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != preferredBase) {
    if (p != MAP_FAILED) {
      munmap(p, bytes);  // Old kernels take the hint as a hint only.
    }
    p = mmap(nullptr, bytes, PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) {
      return;
    }
  }
  base_ = reinterpret_cast<uint64_t>(p);
  size_ = bytes;
  free_[base_] = bytes / EFI_PAGE_SIZE;
}

PageArena::~PageArena() {
  if (base_ != 0) {
    munmap(reinterpret_cast<void*>(base_), size_);
  }
}

// A given `at` must be page-aligned, since the split counts whole pages. Taking 2 pages at
// 0x40003000 from 10 free ones at 0x40000000 leaves 3 before and 5 after.
std::optional<uint64_t> PageArena::Allocate(uint64_t pages, uint64_t maxEnd, std::optional<uint64_t> at) {
  if (base_ == 0 || pages == 0) {
    return std::nullopt;
  }
  uint64_t bytes = pages * EFI_PAGE_SIZE;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t start = it->first;
    uint64_t end = start + it->second * EFI_PAGE_SIZE;
    uint64_t place = at ? *at : start;
    if (place < start || place + bytes > end || place + bytes > maxEnd) {
      // Only a first-fit search can stop here; a fixed address may still lie in a later range.
      if (!at && start + bytes > maxEnd) {
        break;  // Ranges are in address order: nothing further fits below the limit.
      }
      continue;
    }
    // Done before the maps change, so a refusal by the host leaves the bookkeeping as it was.
    if (mprotect(reinterpret_cast<void*>(place), bytes, PROT_READ | PROT_WRITE) != 0) {
      return std::nullopt;
    }
    // Large allocations (the 1 GiB RAM disk) on huge pages where the host offers them: filling
    // them then costs a fault per 2 MiB instead of per 4 KiB.
    if (bytes >= kHugePageBytes) {
      madvise(reinterpret_cast<void*>(place), bytes, MADV_HUGEPAGE);
    }
    // Read before the erase, which invalidates the iterator.
    uint64_t rangePages = it->second;
    free_.erase(it);
    if (place > start) {
      free_[start] = (place - start) / EFI_PAGE_SIZE;
    }
    uint64_t tailPages = rangePages - (place - start) / EFI_PAGE_SIZE - pages;
    if (tailPages != 0) {
      free_[place + bytes] = tailPages;
    }
    used_[place] = pages;
    return place;
  }
  return std::nullopt;
}

// Nothing is checked here: the caller must pass the start and the full page count of one
// allocation, as MemoryPool::FreePages makes sure.
void PageArena::Free(uint64_t address, uint64_t pages) {
  uint64_t bytes = pages * EFI_PAGE_SIZE;
  // For private anonymous memory this drops the content, so pages handed out again start from
  // zeros.
  madvise(reinterpret_cast<void*>(address), bytes, MADV_DONTNEED);
  mprotect(reinterpret_cast<void*>(address), bytes, PROT_NONE);
  used_.erase(address);
  auto [it, inserted] = free_.emplace(address, pages);
  // Coalesce with the neighbours.
  auto next = std::next(it);
  // Joining the right neighbour first lets the left one absorb the combined range: 3 free, 2 freed
  // and 5 free pages in a row end as one entry of 10.
  if (next != free_.end() && it->first + it->second * EFI_PAGE_SIZE == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second * EFI_PAGE_SIZE == it->first) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
}

void PageArena::Reset() {
  // Only used ranges need closing; free ones are inaccessible already.
  for (const auto& [address, pages] : used_) {
    madvise(reinterpret_cast<void*>(address), pages * EFI_PAGE_SIZE, MADV_DONTNEED);
    mprotect(reinterpret_cast<void*>(address), pages * EFI_PAGE_SIZE, PROT_NONE);
  }
  used_.clear();
  free_.clear();
  if (base_ != 0) {
    free_[base_] = size_ / EFI_PAGE_SIZE;
  }
}

}  // namespace zkemu
