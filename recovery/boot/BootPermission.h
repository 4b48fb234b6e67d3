// The maker's boot permission: ZK_UefiBootOrder and ZK_BootOptions, read once per boot.
#pragma once

#include "recovery/boot/LoadOptionFormat.h"

namespace zk::recovery {

// Keeps the first successful read of both maker variables; until both read (each of its
// exact size), nothing is kept and every call tries again.
class MakerBootSettingsCache {
 public:
  constexpr MakerBootSettingsCache() = default;
  // Both records, or nullptr while either is unavailable.
  const MakerBootSettings* Get();

 private:
  bool loaded_ = false;
  MakerBootSettings settings_{};
};

}  // namespace zk::recovery
