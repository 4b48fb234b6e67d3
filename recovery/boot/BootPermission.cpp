#include "recovery/boot/BootPermission.h"

#include "platform/lib/Memory.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

// Driver-wide: seen by every IsBootAllowed of this boot.
constinit MakerBootSettingsCache gMakerBootSettings;

}  // namespace

const MakerBootSettings* MakerBootSettingsCache::Get() {
  if (loaded_) {
    return &settings_;
  }
  MakerBootSettings read{};
  if (EFI_ERROR(ReadUefiBootOrder(&read.Order))) {
    return nullptr;
  }
  UINTN size = 0;
  // ZK_BootOptions may grow; only its first six bytes are ours to read.
  PoolPtr<UINT8> options;
  if (EFI_ERROR(ReadVariable(kBootOptionsName, gZkVendorVariableGuid, &options, &size)) ||
      size < sizeof(read.Options)) {
    return nullptr;
  }
  CopyMem(&read.Options, options.Get(), sizeof(read.Options));
  settings_ = read;
  loaded_ = true;
  return &settings_;
}

BOOLEAN IsBootAllowed(const LoadOption* option) {
  return option != nullptr && IsBootAllowedBy(*option, gMakerBootSettings.Get());
}

}  // namespace zk::recovery
