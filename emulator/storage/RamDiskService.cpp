/*
 * Implements the UEFI RAM disk protocol for an emulated machine: a caller names a range of memory
 * and it becomes a block device with its own handle and device path. The protocol's functions
 * carry no instance argument, so the table entries reach the service through the static active
 * pointer, which Install sets and EndBoot clears. Register builds a disk and keeps it in disks_;
 * Unregister finds it again by comparing device path bytes.
 */
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/storage/StorageDrivers.h"
#include "platform/uefi/Status.h"

namespace zkemu {

RamDiskService* RamDiskService::active = nullptr;

namespace {

EFI_STATUS EFIAPI RegisterEntry(UINT64 base, UINT64 size, const EFI_GUID* type, EFI_DEVICE_PATH_PROTOCOL* parent,
                                EFI_DEVICE_PATH_PROTOCOL** path) {
  // Before Install and after EndBoot there is no instance to serve the call, hence EFI_NOT_READY.
  return RamDiskService::active == nullptr ? EFI_NOT_READY
                                           : RamDiskService::active->Register(base, size, type, parent, path);
}

EFI_STATUS EFIAPI UnregisterEntry(EFI_DEVICE_PATH_PROTOCOL* path) {
  return RamDiskService::active == nullptr ? EFI_NOT_READY : RamDiskService::active->Unregister(path);
}

bool KnownType(const EFI_GUID& type) {
  return type == gEfiVirtualDiskGuid || type == gEfiVirtualCdGuid || type == gEfiPersistentVirtualDiskGuid ||
         type == gEfiPersistentVirtualCdGuid;
}

}  // namespace

void RamDiskService::Install(Machine& machine) {
  machine_ = &machine;
  active = this;
  table_ = {RegisterEntry, UnregisterEntry};
  handle_ = nullptr;
  machine.InstallProtocol(&handle_, gEfiRamDiskProtocolGuid, &table_);
}

void RamDiskService::EndBoot(Machine&) {
  disks_.clear();
  // Another instance may have taken over active since; only the current holder clears it.
  if (active == this) {
    active = nullptr;
  }
}

EFI_STATUS RamDiskService::Register(UINT64 base, UINT64 size, const EFI_GUID* type, EFI_DEVICE_PATH_PROTOCOL* parent,
                                    EFI_DEVICE_PATH_PROTOCOL** path) {
  if (base == 0 || size == 0 || size % 512 != 0 || type == nullptr || path == nullptr || !KnownType(*type)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& d : disks_) {
    auto& mem = static_cast<MemoryStore&>(d->store());
    const uint64_t start = reinterpret_cast<uint64_t>(mem.data());
    // Both ranges are half-open, so adjacent disks pass: one at 0x10000 of size 0x1000 does not
    // clash with a base of 0x11000.
    if (base < start + mem.size() && start < base + size) {
      return EFI_ALREADY_STARTED;  // overlaps a registered disk
    }
  }
  std::vector<uint8_t> dp;
  if (parent != nullptr) {
    dp = devpath::WithoutEnd(devpath::Copy(parent));
  }
  // The parent came in without its end node, or the path would stop before the RAM disk node. That
  // node's end address is inclusive, hence base + size - 1.
  dp = devpath::Join({dp, devpath::RamDisk(base, base + size - 1, *type), devpath::End()});
  MediaFlags flags;
  const bool cd = *type == gEfiVirtualCdGuid || *type == gEfiPersistentVirtualCdGuid;
  flags.blockSize = cd ? 2048 : 512;
  flags.readOnly = cd;
  auto store = std::make_shared<MemoryStore>(reinterpret_cast<uint8_t*>(base), size);
  auto disk = std::make_unique<BlockDevice>(*machine_, store, flags, 1, dp);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = disk->Install(&handle);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* copy = static_cast<uint8_t*>(machine_->AllocateDriverPool(dp.size()));
  if (copy == nullptr) {
    // The device is already installed by now, so it is withdrawn before its object is destroyed on
    // return.
    disk->Uninstall();
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(copy, dp.data(), dp.size());
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
  machine_->trace().Record({.kind = TraceKind::Storage,
                            .source = "ram-disk",
                            .summary = "RAM disk registered",
                            .fields = {{"size", std::to_string(size)}}});
  // The disk joins disks_ before the connect call, so it has its lasting owner while drivers bind
  // to its handle.
  disks_.push_back(std::move(disk));
  machine_->SystemTable()->BootServices->ConnectController(handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS RamDiskService::Unregister(EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<uint8_t> wanted = devpath::Copy(path);
  for (auto it = disks_.begin(); it != disks_.end(); ++it) {
    if ((*it)->devicePath() == wanted) {
      // Drivers are disconnected first, while the device they use still exists. If Uninstall
      // fails, the disk stays in disks_, where a later call can find it.
      machine_->SystemTable()->BootServices->DisconnectController((*it)->handle(), nullptr, nullptr);
      const EFI_STATUS status = (*it)->Uninstall();
      if (EFI_ERROR(status)) {
        return status;
      }
      disks_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

ZKEMU_REGISTER_SERVICE("ram-disk", RamDiskService);

}  // namespace zkemu
