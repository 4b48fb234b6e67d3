/*
 * Provides byte stores over memory, a file or a range of a parent device, and a block device that
 * offers a store to drivers through the Block I/O and Disk I/O protocols. A driver's call enters a
 * static function, which finds the BlockDevice behind the interface pointer; the device checks
 * media, range and write protection and then passes a byte offset to its store. CopyStore moves
 * data between stores and can leave zero blocks as holes. The devpath functions build and cut the
 * device paths that such devices are installed with. Installed interfaces point into the
 * BlockDevice itself, so it must outlive its installation.
 */
#include "emulator/storage/BlockDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "emulator/core/Machine.h"
#include "platform/uefi/Status.h"

namespace zkemu {

EFI_STATUS MemoryStore::Read(uint64_t offset, void* buffer, size_t size) {
  // A range outside the store is a device error, and nothing is copied, not even the part that
  // would fit.
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(buffer, data_ + offset, size);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryStore::Write(uint64_t offset, const void* buffer, size_t size) {
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(data_ + offset, buffer, size);
  return EFI_SUCCESS;
}

namespace {

// Calls step (a pread or pwrite of the bytes left) until all of size has moved; a call that
// moves nothing or fails is a device error.
template <typename Step>
EFI_STATUS Repeat(uint64_t offset, size_t size, Step step) {
  // Goes on after a short transfer: if 1000 of 4096 bytes move, the next step gets done 1000, 3096
  // bytes left and the offset 1000 further on. A size of 0 succeeds without a call.
  for (size_t done = 0; done < size;) {
    const ssize_t n = step(done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      return EFI_DEVICE_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  return EFI_SUCCESS;
}

// The whole blocks of a parent that hold the bytes [at, at + size).
struct BlockWindow {
  uint64_t first;  // first block
  size_t bytes;    // of whole blocks
  size_t skip;     // from the first block's start to at
};
// Rounds the start down and the end up to block borders. For 100 bytes at 1000 with 512-byte
// blocks, first is 1 and last is 1611 / 512 = 3, so the window is 1024 bytes and the data starts
// 1000 - 512 = 488 bytes into it.
BlockWindow WindowOf(uint64_t at, size_t size, uint32_t blockSize) {
  const uint64_t first = at / blockSize;
  const uint64_t last = (at + size + blockSize - 1) / blockSize;
  return {first, static_cast<size_t>((last - first) * blockSize), static_cast<size_t>(at - first * blockSize)};
}

}  // namespace

FileStore::FileStore(const std::string& path, bool writable, uint64_t createSize) {
  // A createSize of 0 opens an existing image and keeps its size; another value creates the file
  // if needed and sets it to that size.
  const int flags = writable ? O_RDWR | (createSize != 0 ? O_CREAT : 0) : O_RDONLY;
  // Without blocking: a FIFO in place of an image is refused below instead of waiting for a peer.
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open disk image " + path);
  }
  // The kind first: a device opened here must not be truncated or written.
  struct stat st {};
  // The destructor does not run when a constructor throws, so each failure from here on closes the
  // descriptor itself.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw std::runtime_error("disk image " + path + " is not a regular file");
  }
  if (createSize != 0 && ::ftruncate(fd_, static_cast<off_t>(createSize)) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot size disk image " + path);
  }
  // The first fstat saw the file before it was resized, so its size has to be read again.
  if (createSize != 0 && ::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot size disk image " + path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileStore::~FileStore() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

EFI_STATUS FileStore::Read(uint64_t offset, void* buffer, size_t size) {
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  // pread and pwrite take the position as an argument, so no call depends on where an earlier one
  // left the file.
  return Repeat(offset, size, [&](size_t done, size_t left, off_t at) { return ::pread(fd_, p + done, left, at); });
}

EFI_STATUS FileStore::Write(uint64_t offset, const void* buffer, size_t size) {
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  auto* p = static_cast<const uint8_t*>(buffer);
  return Repeat(offset, size, [&](size_t done, size_t left, off_t at) { return ::pwrite(fd_, p + done, left, at); });
}

namespace {

// If the first byte is zero and each byte equals the one after it, they are all zero. For 00 00
// 05, comparing 00 00 with 00 05 finds the difference. The n == 0 test comes first because p[0]
// may not exist.
bool IsZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

}  // namespace

// Copies in chunks of 1 MiB and stops at the first error. With sparse set, zero blocks are skipped
// and not written, so the target must already read as zeros there. A larger target keeps its bytes
// past the source's end. readFailed may be null and is set only on failure, telling a read error
// of the source from a target that is too small or fails to write.
EFI_STATUS CopyStore(ByteStore& source, ByteStore& target, bool sparse, bool* readFailed) {
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kBlock = 4096;
  auto fail = [&](EFI_STATUS status, bool read) {
    if (readFailed != nullptr) {
      *readFailed = read;
    }
    return status;
  };
  if (target.size() < source.size()) {
    return fail(EFI_BAD_BUFFER_SIZE, false);
  }
  std::vector<uint8_t> chunk(kChunk);
  for (uint64_t at = 0; at < source.size(); at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.size() - at));
    EFI_STATUS status = source.Read(at, chunk.data(), n);
    if (EFI_ERROR(status)) {
      return fail(status, true);
    }
    // Runs of blocks holding data, each in one write.
    for (size_t from = 0; from < n;) {
      size_t to = from;
      // Extends the run up to the next zero block or the chunk's end; without sparse it takes the
      // whole chunk. The last block may be shorter than 4096 bytes, hence the min.
      while (to < n && (!sparse || !IsZero(chunk.data() + to, std::min(kBlock, n - to)))) {
        to += std::min(kBlock, n - to);
      }
      if (to > from) {
        status = target.Write(at + from, chunk.data() + from, to - from);
        if (EFI_ERROR(status)) {
          return fail(status, false);
        }
      }
      // An empty run means the block at from is zero, so exactly that block is skipped. With
      // blocks of data, data, zero, data, one write covers 0 to 8192, the third block is passed
      // over and a second write starts at 12288.
      from = to == from ? from + std::min(kBlock, n - from) : to;
    }
  }
  return EFI_SUCCESS;
}

void RemoveEarlierImage(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link is removed and its target stays. Other
  // kinds, such as directories or devices, are left for FileStore to refuse.
  const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
  if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink) {
    std::filesystem::remove(path, ec);
  }
}

EFI_STATUS WriteSparseImage(ByteStore& source, const std::string& path) {
  // The earlier image goes first: CopyStore skips zero blocks, and old data would show through in
  // the holes. Failing to open or size the new file throws, while a failed copy comes back as a
  // status.
  RemoveEarlierImage(path);
  FileStore image(path, true, source.size());
  return CopyStore(source, image, true);
}

EFI_STATUS RangeStore::Read(uint64_t offset, void* buffer, size_t size) {
  const uint32_t bs = parent_->Media->BlockSize;
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  // offset counts from the start of the range; from here on positions are bytes on the parent
  // device.
  const uint64_t at = offset_ + offset;
  if (at % bs == 0 && size % bs == 0) {
    return parent_->ReadBlocks(parent_, parent_->Media->MediaId, at / bs, size, buffer);
  }
  // The parent moves only whole blocks, so an unaligned read fetches the surrounding ones into a
  // bounce buffer. The caller's buffer is filled only if that read succeeds.
  const BlockWindow w = WindowOf(at, size, bs);
  std::vector<uint8_t> bounce(w.bytes);
  const EFI_STATUS s = parent_->ReadBlocks(parent_, parent_->Media->MediaId, w.first, bounce.size(), bounce.data());
  if (!EFI_ERROR(s)) {
    std::memcpy(buffer, bounce.data() + w.skip, size);
  }
  return s;
}

EFI_STATUS RangeStore::Write(uint64_t offset, const void* buffer, size_t size) {
  const uint32_t bs = parent_->Media->BlockSize;
  if (!Holds(offset, size)) {
    return EFI_DEVICE_ERROR;
  }
  const uint64_t at = offset_ + offset;
  if (at % bs == 0 && size % bs == 0) {
    return parent_->WriteBlocks(parent_, parent_->Media->MediaId, at / bs, size, buffer);
  }
  const BlockWindow w = WindowOf(at, size, bs);
  std::vector<uint8_t> bounce(w.bytes);
  // The blocks are read before they are written back, because the bytes around the caller's data
  // must survive. Writing 100 bytes at 1000 rewrites bytes 512 to 1535 of a parent with 512-byte
  // blocks; without the read the rest would become zeros.
  EFI_STATUS s = parent_->ReadBlocks(parent_, parent_->Media->MediaId, w.first, bounce.size(), bounce.data());
  if (EFI_ERROR(s)) {
    return s;
  }
  std::memcpy(bounce.data() + w.skip, buffer, size);
  return parent_->WriteBlocks(parent_, parent_->Media->MediaId, w.first, bounce.size(), bounce.data());
}

namespace {

BlockDevice* FromBlockIo(EFI_BLOCK_IO_PROTOCOL* self) {
  return self == nullptr ? nullptr : ServiceFrom<BlockDevice>(self, BlockDevice::kBlockIoSignature);
}
// Each of the two interfaces sits in its own block with its own signature, so a Disk I/O pointer
// must be resolved here and not through FromBlockIo.
BlockDevice* FromDiskIo(EFI_DISK_IO_PROTOCOL* self) {
  return self == nullptr ? nullptr : ServiceFrom<BlockDevice>(self, BlockDevice::kDiskIoSignature);
}

// There is no hardware state to reset; only the interface pointer is checked.
EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL* self, BOOLEAN) {
  return FromBlockIo(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID* buffer) {
  BlockDevice* d = FromBlockIo(self);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->ReadBlocks(mediaId, lba, size, buffer);
}
EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL* self, UINT32 mediaId, EFI_LBA lba, UINTN size, const VOID* buffer) {
  BlockDevice* d = FromBlockIo(self);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->WriteBlocks(mediaId, lba, size, buffer);
}
EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL* self) {
  BlockDevice* d = FromBlockIo(self);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->Flush();
}
EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL* self, UINT32 mediaId, UINT64 offset, UINTN size, VOID* buffer) {
  BlockDevice* d = FromDiskIo(self);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->ReadDisk(mediaId, offset, size, buffer);
}
EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL* self, UINT32 mediaId, UINT64 offset, UINTN size, const VOID* buffer) {
  BlockDevice* d = FromDiskIo(self);
  return d == nullptr ? EFI_INVALID_PARAMETER : d->WriteDisk(mediaId, offset, size, buffer);
}

}  // namespace

BlockDevice::BlockDevice(Machine& machine, std::shared_ptr<ByteStore> store, MediaFlags flags, uint32_t mediaId,
                         std::vector<uint8_t> devicePath)
    : machine_(machine), store_(std::move(store)), devicePath_(std::move(devicePath)) {
  media_.MediaId = mediaId;
  media_.RemovableMedia = flags.removable;
  media_.MediaPresent = flags.present;
  media_.LogicalPartition = flags.logicalPartition;
  media_.ReadOnly = flags.readOnly;
  media_.WriteCaching = FALSE;
  media_.BlockSize = flags.blockSize;
  media_.IoAlign = 0;
  // Counts whole blocks only: 1 MiB at 512 bytes gives 2048 blocks and LastBlock 2047. A partial
  // block at the end, as in a store of 1300 bytes, is outside Block I/O, while Disk I/O still
  // reaches it by byte offset.
  media_.LastBlock = store_->size() / flags.blockSize - 1;
  media_.LogicalBlocksPerPhysicalBlock = 1;
  blockIo_.signature = kBlockIoSignature;
  blockIo_.owner = this;
  // The table points at media_ inside this object, so the device must not move while drivers hold
  // the interface.
  blockIo_.table = {EFI_BLOCK_IO_PROTOCOL_REVISION, &media_, BlockReset, BlockRead, BlockWrite, BlockFlush};
  diskIo_.signature = kDiskIoSignature;
  diskIo_.owner = this;
  diskIo_.table = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
}

EFI_STATUS BlockDevice::Install(EFI_HANDLE* handle) {
  EFI_HANDLE h = handle != nullptr ? *handle : nullptr;
  // The handle from the first installation is passed to the next two, so that all three protocols
  // share it. The device path is installed by pointer, so devicePath_ must stay unchanged until
  // Uninstall, which passes the same pointers again.
  EFI_STATUS s = machine_.InstallProtocol(&h, gEfiDevicePathProtocolGuid, devicePath_.data());
  if (!EFI_ERROR(s)) {
    s = machine_.InstallProtocol(&h, gEfiBlockIoProtocolGuid, &blockIo_.table);
  }
  if (!EFI_ERROR(s)) {
    s = machine_.InstallProtocol(&h, gEfiDiskIoProtocolGuid, &diskIo_.table);
  }
  handle_ = h;
  if (handle != nullptr) {
    *handle = h;
  }
  return s;
}

// Takes the protocols off in the reverse order of Install and stops at the first failure, leaving
// the remaining ones installed.
EFI_STATUS BlockDevice::Uninstall() {
  EFI_STATUS s = machine_.UninstallProtocol(handle_, gEfiDiskIoProtocolGuid, &diskIo_.table);
  if (!EFI_ERROR(s)) {
    s = machine_.UninstallProtocol(handle_, gEfiBlockIoProtocolGuid, &blockIo_.table);
  }
  if (!EFI_ERROR(s)) {
    s = machine_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, devicePath_.data());
  }
  return s;
}

// The order decides which status wins when several apply: missing media, then a stale media id,
// then write protection, then the arguments. A null buffer is accepted only for a size of 0.
EFI_STATUS BlockDevice::CheckAccess(UINT32 mediaId, UINT64 offset, UINTN size, const void* buffer, bool write) const {
  if (!media_.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (mediaId != media_.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (write && media_.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (buffer == nullptr && size != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t total = store_->size();
  // Compares with the space left instead of adding offset and size, whose sum could wrap around.
  // With a total of 1000, 200 bytes at 900 exceed the 100 left. A size of 0 at the very end
  // passes.
  if (offset > total || size > total - offset) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BlockDevice::CheckBlockAccess(UINT32 mediaId, EFI_LBA lba, UINTN size, const void* buffer,
                                         bool write) const {
  if (size % media_.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // lba is bounded before it is multiplied into a byte offset, and CheckAccess then checks the
  // end. With LastBlock 2047 and 512-byte blocks, 1024 bytes at lba 2047 pass here but fail there,
  // as only 512 bytes are left.
  if (lba > media_.LastBlock) {
    return EFI_INVALID_PARAMETER;
  }
  return CheckAccess(mediaId, lba * media_.BlockSize, size, buffer, write);
}

EFI_STATUS BlockDevice::ReadBlocks(UINT32 mediaId, EFI_LBA lba, UINTN size, void* buffer) {
  const EFI_STATUS s = CheckBlockAccess(mediaId, lba, size, buffer, false);
  // A size of 0 returns the result of the checks without touching the store, so the buffer may be
  // null.
  return EFI_ERROR(s) || size == 0 ? s : store_->Read(lba * media_.BlockSize, buffer, size);
}

EFI_STATUS BlockDevice::WriteBlocks(UINT32 mediaId, EFI_LBA lba, UINTN size, const void* buffer) {
  const EFI_STATUS s = CheckBlockAccess(mediaId, lba, size, buffer, true);
  return EFI_ERROR(s) || size == 0 ? s : store_->Write(lba * media_.BlockSize, buffer, size);
}

EFI_STATUS BlockDevice::ReadDisk(UINT32 mediaId, UINT64 offset, UINTN size, void* buffer) {
  const EFI_STATUS s = CheckAccess(mediaId, offset, size, buffer, false);
  return EFI_ERROR(s) || size == 0 ? s : store_->Read(offset, buffer, size);
}

EFI_STATUS BlockDevice::WriteDisk(UINT32 mediaId, UINT64 offset, UINTN size, const void* buffer) {
  const EFI_STATUS s = CheckAccess(mediaId, offset, size, buffer, true);
  return EFI_ERROR(s) || size == 0 ? s : store_->Write(offset, buffer, size);
}

EFI_STATUS BlockDevice::Flush() {
  if (!media_.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  // Writes go straight to the store, so nothing is pending here and the call is only counted.
  ++flushes_;
  return EFI_SUCCESS;
}

namespace devpath {

// The length field is 16 bits, little-endian, and includes the 4-byte header: a body of 2 bytes
// gives 06 00. A null body is fine when bodySize is 0.
std::vector<uint8_t> Node(uint8_t type, uint8_t subType, const void* body, size_t bodySize) {
  std::vector<uint8_t> node(4 + bodySize);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<uint8_t>(node.size());
  node[3] = static_cast<uint8_t>(node.size() >> 8);
  if (bodySize != 0) {
    std::memcpy(node.data() + 4, body, bodySize);
  }
  return node;
}

std::vector<uint8_t> Pci(uint8_t device, uint8_t function) {
  // The function comes before the device in the node, the reverse of the parameters: device 0x1F,
  // function 2 is stored as 02 1F.
  const uint8_t body[2] = {function, device};
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, body, 2);
}

std::vector<uint8_t> AcpiRoot() {
  // The last four bytes, the UID, stay 0.
  uint8_t body[8] = {};
  const uint32_t hid = 0x0A0341D0;  // PNP0A03, a PCI root bridge
  std::memcpy(body, &hid, 4);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body, 8);
}

std::vector<uint8_t> Sata(uint16_t port) {
  uint8_t body[6] = {};
  std::memcpy(body, &port, 2);
  // 0xFFFF as the port multiplier number means that the disk is attached directly; the last two
  // bytes, the LUN, stay 0.
  body[2] = 0xFF;
  body[3] = 0xFF;
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, body, 6);
}

std::vector<uint8_t> HardDrive(uint32_t number, uint64_t start, uint64_t size, const uint8_t signature[16],
                               uint8_t mbrType, uint8_t signatureType) {
  HARDDRIVE_DEVICE_PATH node{};
  // The node is smaller than 256 bytes, so its size fits in the low length byte and the high one
  // is 0.
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(node), 0}};
  node.PartitionNumber = number;
  node.PartitionStart = start;
  node.PartitionSize = size;
  std::memcpy(node.Signature, signature, 16);
  node.MBRType = mbrType;
  node.SignatureType = signatureType;
  std::vector<uint8_t> out(sizeof(node));
  std::memcpy(out.data(), &node, sizeof(node));
  return out;
}

std::vector<uint8_t> RamDisk(uint64_t start, uint64_t end, const EFI_GUID& type) {
  MEDIA_RAM_DISK_DEVICE_PATH node{};
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, {sizeof(node), 0}};
  // Each address is split into 32-bit halves, low half first: 0x120000000 becomes 0x20000000 and
  // 1.
  node.StartingAddr[0] = static_cast<uint32_t>(start);
  node.StartingAddr[1] = static_cast<uint32_t>(start >> 32);
  node.EndingAddr[0] = static_cast<uint32_t>(end);
  node.EndingAddr[1] = static_cast<uint32_t>(end >> 32);
  node.TypeGuid = type;
  node.Instance = 0;
  std::vector<uint8_t> out(sizeof(node));
  std::memcpy(out.data(), &node, sizeof(node));
  return out;
}

std::vector<uint8_t> End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }

// Walks node by node up to the end node and returns the path with that node included. Null, a node
// crossing limit, or no end node within limit gives an empty vector, so callers can take empty as
// not a valid path.
std::vector<uint8_t> Copy(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
  if (path == nullptr) {
    return {};
  }
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  while (at + 4 <= limit) {
    const size_t length = static_cast<size_t>(p[at + 2] | (p[at + 3] << 8));
    // A length below 4 cannot even cover the header, and a length of 0 would keep the walk on the
    // same node forever.
    if (length < 4 || at + length > limit) {
      return {};
    }
    const bool end = p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    at += length;
    if (end) {
      return std::vector<uint8_t>(p, p + at);
    }
  }
  return {};
}

// Only concatenates and adds no end node, so a complete path needs End() as its last element:
// AcpiRoot, Pci, Sata and End give 12 + 6 + 10 + 4 = 32 bytes.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> out;
  for (const auto& n : nodes) {
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Cuts the last 4 bytes, the size of an end node, so that more nodes can be appended. It does not
// look at what they are, so the path must be a complete one; anything shorter than 4 bytes comes
// back as it is.
std::vector<uint8_t> WithoutEnd(const std::vector<uint8_t>& path) {
  return path.size() >= 4 ? std::vector<uint8_t>(path.begin(), path.end() - 4) : path;
}

}  // namespace devpath

}  // namespace zkemu
