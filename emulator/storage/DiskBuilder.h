// Disks for scenarios and tests: GPT or MBR disks (or a bare volume) with FAT volumes of a
// given label holding given files, the ExcludedVolumeMarker on chosen volumes, and a device
// path under PCI nodes (device/function, optionally behind a bridge). The "disks" service puts
// them into every boot; their bytes outlive boots as a real disk's do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/FatVolume.h"

namespace zkemu {

struct FileContent {
  std::string path;  // '/'-separated, relative to the volume root
  std::vector<uint8_t> data;
};

struct VolumeLayout {
  std::string label;  // volume label (root entry and boot sector); empty for none
  uint64_t sizeBytes = 64ull << 20;
  int fatBits = 0;        // 12, 16 or 32; 0 picks by size
  bool excluded = false;  // carries ExcludedVolumeMarker
  std::vector<FileContent> files;
  bool bitLocker = false;  // an encrypted volume: a BitLocker boot sector instead of a FAT volume
};

enum class PartitionTable { Gpt, Mbr, None };

struct PciNode {
  uint8_t device = 0;
  uint8_t function = 0;
};

struct DiskLayout {
  std::string name = "disk";
  PartitionTable table = PartitionTable::Gpt;
  std::vector<VolumeLayout> volumes;             // one volume only for PartitionTable::None
  std::vector<PciNode> pciPath = {{0x1F, 2}};  // from the root bridge down: bridges first
  MediaFlags flags;
  std::string imageFile;  // when set, the disk is this image file (not built)
};

// A disk as a scenario's disks: entry gives it (also for the disks of other services, USB sticks).
DiskLayout ReadDiskLayout(const YAML::Node& d, const std::string& defaultName);
// A file's content in a scenario: text, a data block (hex:, ucs2:, ...), or a built PE image
// {pe: app | driver | ia32-app, tag: "text that makes it unique"}.
std::vector<uint8_t> ReadFileContent(const YAML::Node& node);

// Formats a FAT volume over store (FAT12/16/32 by fatBits or by size) with the label.
EFI_STATUS FormatFatVolume(ByteStore& store, int fatBits, const std::string& label);
// Mounts the volume in store and writes the files (directories made as needed).
EFI_STATUS WriteFilesToVolume(ByteStore& store, const std::vector<FileContent>& files);
// The disk's bytes: partition table and formatted volumes with their files.
std::shared_ptr<ByteStore> BuildDisk(const DiskLayout& layout);
// The device path of a disk with its PCI path (without partitions).
std::vector<uint8_t> DiskDevicePath(const DiskLayout& layout);

// A byte range of another store (a volume inside a built disk).
class SubStore : public ByteStore {
 public:
  SubStore(std::shared_ptr<ByteStore> parent, uint64_t offset, uint64_t size)
      : parent_(std::move(parent)), offset_(offset), size_(size) {}
  uint64_t size() const override { return size_; }
  EFI_STATUS Read(uint64_t offset, void* buffer, size_t size) override;
  EFI_STATUS Write(uint64_t offset, const void* buffer, size_t size) override;

 private:
  std::shared_ptr<ByteStore> parent_;
  uint64_t offset_;
  uint64_t size_;
};

// Damage that a firmware FAT driver passes through as it finds it, made on a formatted volume
// for tests and fuzz seeds. MakeDirectoryCycle points the directory at path (its parts '/'-
// separated) at its parent's first cluster, so that it contains itself; SetClaimedFileSize
// makes the file's directory entry claim size bytes whatever its clusters hold.
EFI_STATUS MakeDirectoryCycle(ByteStore& store, const std::string& path);
EFI_STATUS SetClaimedFileSize(ByteStore& store, const std::string& path, uint32_t size);

// Opens the FAT volume of a store for inspection by tests and tools.
std::unique_ptr<FatVolume> MountStore(ByteStore& store, EFI_STATUS* status = nullptr);

class DisksService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  // Adds a disk (built now); returns its store, which keeps its bytes across boots.
  std::shared_ptr<ByteStore> AddDisk(const DiskLayout& layout);
  // Adds a disk to a machine in the middle of a boot, as a hot-plugged device.
  EFI_HANDLE Attach(Machine& machine, size_t index);
  const std::vector<DiskLayout>& layouts() const { return layouts_; }
  std::shared_ptr<ByteStore> store(size_t index) const { return stores_[index]; }

 private:
  std::vector<DiskLayout> layouts_;
  std::vector<std::shared_ptr<ByteStore>> stores_;
  std::vector<std::unique_ptr<BlockDevice>> devices_;
  int markerToken_ = 0;
};

}  // namespace zkemu
