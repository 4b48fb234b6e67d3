// Emulated block devices: a byte store (memory, an image file, or a range of a parent device
// reached through its Block I/O) exposed on a handle as Block I/O, Disk I/O and a device path.
// Every access is checked as real firmware would check it: the media identifier, the media
// being present, block alignment, bounds and write protection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/BlockIo.h"
#include "platform/uefi/protocol/DiskIo.h"

namespace zkemu {

class Machine;

// Where the bytes of a device live. Offsets are relative to the device's first byte.
class ByteStore {
 public:
  virtual ~ByteStore() = default;
  virtual uint64_t size() const = 0;
  virtual EFI_STATUS Read(uint64_t offset, void* buffer, size_t size) = 0;
  virtual EFI_STATUS Write(uint64_t offset, const void* buffer, size_t size) = 0;

 protected:
  // Whether [offset, offset + count) lies within the store, without overflow.
  bool Holds(uint64_t offset, size_t count) const { return offset <= size() && count <= size() - offset; }
};

// Bytes owned by the store (a disk that outlives boots) or memory owned by someone else
// (the pages of a RAM disk).
class MemoryStore : public ByteStore {
 public:
  explicit MemoryStore(uint64_t size) : owned_(size, 0), data_(owned_.data()), size_(size) {}
  MemoryStore(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  EFI_STATUS Read(uint64_t offset, void* buffer, size_t size) override;
  EFI_STATUS Write(uint64_t offset, const void* buffer, size_t size) override;
  uint8_t* data() { return data_; }

 private:
  std::vector<uint8_t> owned_;
  uint8_t* data_;
  uint64_t size_;
};

// A disk image file, read and written in place.
class FileStore : public ByteStore {
 public:
  // Opens (and with create, makes or resizes to size) the image; throws std::runtime_error.
  FileStore(const std::string& path, bool writable, uint64_t createSize = 0);
  ~FileStore() override;
  uint64_t size() const override { return size_; }
  EFI_STATUS Read(uint64_t offset, void* buffer, size_t size) override;
  EFI_STATUS Write(uint64_t offset, const void* buffer, size_t size) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct MediaFlags {
  bool present = true;
  bool removable = false;
  bool readOnly = false;
  bool logicalPartition = false;
  uint32_t blockSize = 512;
};

// One device for one boot: the interfaces and the handle carrying them.
class BlockDevice {
 public:
  static constexpr uint64_t kBlockIoSignature = 0x4F494B4C42454B5AULL;  // "ZKEBLKIO"
  static constexpr uint64_t kDiskIoSignature = 0x4F494B5349444B5AULL;   // "ZKDISKIO"

  BlockDevice(Machine& machine, std::shared_ptr<ByteStore> store, MediaFlags flags, uint32_t mediaId,
              std::vector<uint8_t> devicePath);
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;

  // Installs Block I/O, Disk I/O and the device path on a new handle (or on *handle).
  EFI_STATUS Install(EFI_HANDLE* handle);
  EFI_STATUS Uninstall();

  EFI_HANDLE handle() const { return handle_; }
  EFI_BLOCK_IO_PROTOCOL* blockIo() { return &blockIo_.table; }
  EFI_DISK_IO_PROTOCOL* diskIo() { return &diskIo_.table; }
  EFI_BLOCK_IO_MEDIA& media() { return media_; }
  const std::vector<uint8_t>& devicePath() const { return devicePath_; }
  ByteStore& store() { return *store_; }
  uint64_t flushes() const { return flushes_; }

  EFI_STATUS ReadBlocks(UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer);
  EFI_STATUS WriteBlocks(UINT32 mediaId, EFI_LBA lba, UINTN size, const void* buffer);
  EFI_STATUS ReadDisk(UINT32 mediaId, UINT64 offset, UINTN size, void* buffer);
  EFI_STATUS WriteDisk(UINT32 mediaId, UINT64 offset, UINTN size, const void* buffer);
  EFI_STATUS Flush();

 private:
  EFI_STATUS CheckAccess(UINT32 mediaId, UINT64 offset, UINTN size, const void* buffer, bool write) const;
  // CheckAccess for whole blocks from lba, after the size and block-number checks of Block I/O.
  EFI_STATUS CheckBlockAccess(UINT32 mediaId, EFI_LBA lba, UINTN size, const void* buffer, bool write) const;

  Machine& machine_;
  std::shared_ptr<ByteStore> store_;
  EFI_BLOCK_IO_MEDIA media_{};
  InterfaceBlock<BlockDevice, EFI_BLOCK_IO_PROTOCOL> blockIo_{};
  InterfaceBlock<BlockDevice, EFI_DISK_IO_PROTOCOL> diskIo_{};
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  uint64_t flushes_ = 0;
};

// A store that is a byte range of a parent device, reached through the parent's Block I/O
// (what a partition is to the disk under it).
class RangeStore : public ByteStore {
 public:
  RangeStore(EFI_BLOCK_IO_PROTOCOL* parent, uint64_t offset, uint64_t size)
      : parent_(parent), offset_(offset), size_(size) {}
  uint64_t size() const override { return size_; }
  EFI_STATUS Read(uint64_t offset, void* buffer, size_t size) override;
  EFI_STATUS Write(uint64_t offset, const void* buffer, size_t size) override;

 private:
  EFI_BLOCK_IO_PROTOCOL* parent_;
  uint64_t offset_;
  uint64_t size_;
};

// Copies the whole of source onto target (at least as large) in large chunks. With sparse, 4 KiB
// blocks that are all zero are not written, for a target that reads as zero where nothing was
// written (a new sparse file). On failure *readFailed tells which side failed.
EFI_STATUS CopyStore(ByteStore& source, ByteStore& target, bool sparse, bool* readFailed = nullptr);
// source as the sparse image file path, replaced when it exists; throws std::runtime_error when
// the file cannot be made, like FileStore.
EFI_STATUS WriteSparseImage(ByteStore& source, const std::string& path);
// Removes an earlier image file at path so that a new one starts sparse. Only a file (or a
// symbolic link) is removed: a directory, FIFO or device named by mistake stays, and FileStore
// then refuses it.
void RemoveEarlierImage(const std::string& path);

// Device-path construction for disks and partitions.
namespace devpath {
// One node of the type and subtype with body as its data.
std::vector<uint8_t> Node(uint8_t type, uint8_t subType, const void* body, size_t bodySize);
std::vector<uint8_t> Pci(uint8_t device, uint8_t function);
std::vector<uint8_t> AcpiRoot();
std::vector<uint8_t> Sata(uint16_t port);
std::vector<uint8_t> HardDrive(uint32_t number, uint64_t start, uint64_t size, const uint8_t signature[16],
                               uint8_t mbrType, uint8_t signatureType);
std::vector<uint8_t> RamDisk(uint64_t start, uint64_t end, const EFI_GUID& type);
std::vector<uint8_t> End();
// The bytes of a device path up to and including its end node; empty when malformed.
std::vector<uint8_t> Copy(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit = 4096);
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> nodes);
// Without the end node, for appending.
std::vector<uint8_t> WithoutEnd(const std::vector<uint8_t>& path);
}  // namespace devpath

}  // namespace zkemu
