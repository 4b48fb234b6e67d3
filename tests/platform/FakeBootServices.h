// A small stateful stand-in for the boot services the library layer calls: pool memory with
// a balance and double-free check, fault injection on the Nth allocation, and HandleProtocol
// over a table of installed interfaces. Every other slot fails the test when called.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/lib/Globals.h"
#include "platform/uefi/Status.h"
#include "tests/platform/Ucs2Text.h"

namespace zktest {

class FakeBootServices {
 public:
  FakeBootServices() {
    // Fill every slot with a trap first, so an unexpected call fails instead of crashing.
    auto** slots = reinterpret_cast<void**>(reinterpret_cast<UINT8*>(&table_) + sizeof(EFI_TABLE_HEADER));
    const size_t count = (sizeof(table_) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
    for (size_t i = 0; i < count; ++i) {
      slots[i] = reinterpret_cast<void*>(&Trap);
    }
    table_.AllocatePool = &AllocatePoolThunk;
    table_.FreePool = &FreePoolThunk;
    table_.HandleProtocol = &HandleProtocolThunk;
    previous_ = std::exchange(gBS, &table_);
    current_ = this;
  }
  FakeBootServices(const FakeBootServices&) = delete;
  FakeBootServices& operator=(const FakeBootServices&) = delete;
  ~FakeBootServices() {
    EXPECT_TRUE(live_.empty()) << live_.size() << " pool buffer(s) leaked";
    for (auto& [buffer, size] : live_) {
      std::free(buffer);
    }
    gBS = previous_;
    current_ = nullptr;
  }

  // The allocation with this 1-based number, counted from now, fails.
  void FailAllocation(size_t nth) { failAt_ = allocations_ + nth; }
  size_t LiveBuffers() const { return live_.size(); }
  size_t Allocations() const { return allocations_; }

  void Install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    protocols_.push_back({handle, guid, interface});
  }

 private:
  struct Installed {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };

  static EFI_STATUS EFIAPI Trap() {
    ADD_FAILURE() << "unexpected boot service call";
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
    FakeBootServices& self = *current_;
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (++self.allocations_ == self.failAt_) {
      return EFI_OUT_OF_RESOURCES;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    // Poison, so reads of uninitialised pool show up as garbage rather than zeros.
    std::memset(memory, 0xAF, size);
    self.live_[memory] = size;
    *buffer = memory;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePoolThunk(VOID* buffer) {
    FakeBootServices& self = *current_;
    auto it = self.live_.find(buffer);
    if (it == self.live_.end()) {
      ADD_FAILURE() << "FreePool of a buffer that is not allocated";
      return EFI_INVALID_PARAMETER;
    }
    std::memset(buffer, 0xDF, it->second);
    std::free(buffer);
    self.live_.erase(it);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI HandleProtocolThunk(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface) {
    if (guid == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const Installed& entry : current_->protocols_) {
      if (entry.handle == handle && entry.guid == *guid) {
        *interface = entry.interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  static inline FakeBootServices* current_ = nullptr;
  EFI_BOOT_SERVICES table_{};
  EFI_BOOT_SERVICES* previous_ = nullptr;
  std::map<void*, size_t> live_;
  size_t allocations_ = 0;
  size_t failAt_ = 0;
  std::vector<Installed> protocols_;
};

}  // namespace zktest
