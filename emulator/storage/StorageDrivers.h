// The storage stack that firmware brings along: the RAM disk protocol, the partition driver
// (MBR and GPT) and the FAT file-system driver, the last two binding through the
// driver-binding model. Each is a service installed into every boot; what they create lives
// for one boot.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "emulator/core/Service.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/FatVolume.h"
#include "platform/uefi/protocol/DriverBinding.h"
#include "platform/uefi/protocol/RamDisk.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zkemu {

class RamDiskService : public Service {
 public:
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;
  EFI_STATUS Register(UINT64 base, UINT64 size, const EFI_GUID* type, EFI_DEVICE_PATH_PROTOCOL* parent,
                      EFI_DEVICE_PATH_PROTOCOL** path);
  EFI_STATUS Unregister(EFI_DEVICE_PATH_PROTOCOL* path);
  static RamDiskService* active;
  // The RAM disks registered in this boot, in order.
  const std::vector<std::unique_ptr<BlockDevice>>& disks() const { return disks_; }

 private:
  Machine* machine_ = nullptr;
  EFI_RAM_DISK_PROTOCOL table_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::unique_ptr<BlockDevice>> disks_;
};

// Common part of the two binding drivers. Both are parts of the platform, so they share one
// driver binding on the firmware's own image handle (what the platform's boot audit leaves
// out): it offers a controller to the partition driver first, then to the FAT driver.
class BindingDriver : public Service {
 public:
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;
  virtual EFI_STATUS Supported(EFI_HANDLE controller) = 0;
  virtual EFI_STATUS Start(EFI_HANDLE controller) = 0;
  virtual EFI_STATUS Stop(EFI_HANDLE controller, UINTN children, EFI_HANDLE* buffer) = 0;
  // Lower goes first.
  virtual int Order() const = 0;

 protected:
  EFI_BOOT_SERVICES& bs() const;
  EFI_HANDLE agent() const;
  Machine* machine_ = nullptr;
};

class PartitionDriver : public BindingDriver {
 public:
  void EndBoot(Machine& machine) override {
    children_.clear();
    BindingDriver::EndBoot(machine);
  }
  int Order() const override { return 0; }
  EFI_STATUS Supported(EFI_HANDLE controller) override;
  EFI_STATUS Start(EFI_HANDLE controller) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* buffer) override;

 private:
  std::map<EFI_HANDLE, std::vector<std::unique_ptr<BlockDevice>>> children_;
};

struct FatFileSystem;

class FatDriver : public BindingDriver {
 public:
  FatDriver();
  ~FatDriver() override;
  int Order() const override { return 1; }
  void EndBoot(Machine& machine) override;
  EFI_STATUS Supported(EFI_HANDLE controller) override;
  EFI_STATUS Start(EFI_HANDLE controller) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN children, EFI_HANDLE* buffer) override;

 private:
  std::map<EFI_HANDLE, std::unique_ptr<FatFileSystem>> volumes_;
  std::vector<std::unique_ptr<FatFileSystem>> detached_;  // stopped, with handles still open
};

}  // namespace zkemu
