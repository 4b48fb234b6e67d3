// Stands between the driver and the pool for a piece of work and notes every block given back
// while it still holds one of the secrets.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/uefi/SystemTable.h"

namespace zk::recovery::testing {

// Stands between the driver and the pool for one piece of work: a block given back while it
// still holds one of the secrets is noted. The size of blocks the driver allocated is known;
// strings the provider handed out are compared from their start only, so nothing is read past
// their end.
class FreedSecretWatch {
 public:
  FreedSecretWatch(EFI_BOOT_SERVICES* bs, std::vector<std::vector<uint8_t>> secrets) : bs_(bs), secrets_(std::move(secrets)) {
    allocate_ = bs->AllocatePool;
    free_ = bs->FreePool;
    bs->AllocatePool = Allocate;
    bs->FreePool = Free;
    active_ = this;
  }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;
  ~FreedSecretWatch() {
    bs_->AllocatePool = allocate_;
    bs_->FreePool = free_;
    active_ = nullptr;
  }
  const std::vector<std::string>& Leaks() const { return leaks_; }
  // The secrets still held by blocks the driver allocated during the watch and has not freed.
  std::vector<std::string> Held() const {
    std::vector<std::string> out;
    for (const auto& [block, size] : sizes_) {
      const auto* bytes = static_cast<const uint8_t*>(block);
      for (const std::vector<uint8_t>& secret : secrets_) {
        if (std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size) {
          out.push_back(std::string(secret.begin(), secret.end()));
        }
      }
    }
    return out;
  }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    const EFI_STATUS status = active_->allocate_(type, size, buffer);
    if (!EFI_ERROR(status)) {
      active_->sizes_[*buffer] = size;
    }
    return status;
  }
  static EFI_STATUS EFIAPI Free(VOID* buffer) {
    active_->Inspect(static_cast<const uint8_t*>(buffer));
    return active_->free_(buffer);
  }
  void Inspect(const uint8_t* block) {
    if (block == nullptr) {
      return;
    }
    auto known = sizes_.find(block);
    for (const std::vector<uint8_t>& secret : secrets_) {
      bool found = false;
      if (known != sizes_.end()) {
        found = std::search(block, block + known->second, secret.begin(), secret.end()) != block + known->second;
      } else {
        size_t i = 0;
        while (i < secret.size() && block[i] == secret[i]) {
          ++i;
        }
        found = i == secret.size();
      }
      if (found) {
        leaks_.push_back(std::string(secret.begin(), secret.end()));
      }
    }
    if (known != sizes_.end()) {
      sizes_.erase(known);
    }
  }

  static inline FreedSecretWatch* active_ = nullptr;
  EFI_BOOT_SERVICES* bs_;
  std::vector<std::vector<uint8_t>> secrets_;
  EFI_ALLOCATE_POOL allocate_ = nullptr;
  EFI_FREE_POOL free_ = nullptr;
  std::map<const void*, UINTN> sizes_;
  std::vector<std::string> leaks_;
};

}  // namespace zk::recovery::testing
