// The FAT file-system driver: binds to any Block I/O volume whose first sector is a FAT boot
// sector that holds together, and exposes it as Simple File System with File protocol handles.
#include <cstring>
#include <map>
#include <memory>

#include "emulator/core/Machine.h"
#include "emulator/storage/StorageDrivers.h"
#include "platform/uefi/Status.h"

namespace zkemu {

// Declared ahead because a file system owns its open files while an open file points back to its
// file system.
struct OpenFile;

// One mounted volume. Start creates it and keeps it in volumes_; Stop moves it to detached_, where
// it stays until EndBoot, because callers may still hold pointers into its sfs and files.
struct FatFileSystem {
  static constexpr uint64_t kSignature = 0x53464B5441464B5AULL;  // "ZKFATKFS"
  Machine* machine = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  std::unique_ptr<FatVolume> volume;
  InterfaceBlock<FatFileSystem, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> sfs{};
  // Every handle opened on this volume, closed ones included (so that a stale handle is caught).
  std::vector<std::unique_ptr<OpenFile>> files;
  // One node per directory entry, shared by every handle open on it.
  std::map<std::pair<uint32_t, uint32_t>, std::weak_ptr<FatNode>> nodes;
  // Set by Stop, which also drops volume, so an entry point has to test it before it touches
  // volume. Closing a handle and reading or moving its position still work once it is set.
  bool detached = false;

  std::shared_ptr<FatNode> Share(const FatNode& node);
  EFI_STATUS Open(const std::shared_ptr<FatNode>& node, bool writable, EFI_FILE_PROTOCOL** out);
};

// State of one protocol handle. Two handles on the same file have their own position and write
// right but share node, so a size changed through one is seen through the other.
struct OpenFile {
  static constexpr uint64_t kSignature = 0x454C494654414B5AULL;  // "ZKATFILE"
  // Written over the signature by FileClose and FileDelete. The object stays in
  // FatFileSystem::files, so FromFile can still read this mark through a stale pointer.
  static constexpr uint64_t kClosed = 0x44534F4C43454B5AULL;
  InterfaceBlock<OpenFile, EFI_FILE_PROTOCOL> block{};
  FatFileSystem* fs = nullptr;
  std::shared_ptr<FatNode> node;
  // Byte offset of the next read or write in a file; directories keep their place in the two
  // fields further down.
  uint64_t position = 0;
  bool write = false;
  int dotsListed = 0;     // directories: "." and ".." already returned
  int64_t lastSlot = -1;  // directories: slot of the last entry returned
};

namespace {

// Finds the handle behind a protocol pointer. The entry points turn a nullptr from here into
// EFI_INVALID_PARAMETER; a closed handle also raises a machine fault, while a pointer with some
// other signature is just refused.
OpenFile* FromFile(EFI_FILE_PROTOCOL* self) {
  if (self == nullptr) {
    return nullptr;
  }
  using Block = InterfaceBlock<OpenFile, EFI_FILE_PROTOCOL>;
  // The caller holds the address of the table member, so stepping back by that member's offset
  // gives the block with signature and owner.
  auto* block = reinterpret_cast<Block*>(reinterpret_cast<char*>(self) - offsetof(Block, table));
  if (block->signature == OpenFile::kClosed) {
    block->owner->fs->machine->Fault("file handle used after Close or Delete");
    return nullptr;
  }
  return block->signature == OpenFile::kSignature ? block->owner : nullptr;
}

// Unpacks FAT's date (7 bits of years since 1980, 4 of month, 5 of day) and time (5 bits of hour,
// 6 of minute, 5 of two-second units). Time 0x7BEF gives 15:31:30.
EFI_TIME ToEfiTime(FatTimestamp t) {
  EFI_TIME out{};
  out.Year = static_cast<UINT16>(1980 + (t.date >> 9));
  out.Month = static_cast<UINT8>((t.date >> 5) & 0x0F);
  out.Day = static_cast<UINT8>(t.date & 0x1F);
  out.Hour = static_cast<UINT8>(t.time >> 11);
  out.Minute = static_cast<UINT8>((t.time >> 5) & 0x3F);
  out.Second = static_cast<UINT8>((t.time & 0x1F) * 2);
  // UEFI's value for an unspecified time zone, as the FAT fields read here carry none.
  out.TimeZone = 0x07FF;
  return out;
}

// Cuts a path at its backslashes and drops empty parts, so "\EFI\\BOOT\" gives EFI and BOOT with
// absolute set. A lone "\" gives no parts and absolute, which FileOpen takes as the root; an empty
// string means the starting directory itself.
std::vector<std::u16string> SplitPath(const CHAR16* path, bool* absolute, bool* valid) {
  std::vector<std::u16string> parts;
  std::u16string current;
  *absolute = path[0] == u'\\';
  *valid = true;
  for (const CHAR16* p = path; *p != 0; ++p) {
    if (*p == u'/') {
      *valid = false;  // the file system separates with '\' only
    }
    if (*p == u'\\') {
      if (!current.empty()) {
        parts.push_back(current);
      }
      current.clear();
    } else {
      current.push_back(*p);
    }
  }
  if (!current.empty()) {
    parts.push_back(current);
  }
  return parts;
}

// The fixed part, then the name and its terminator at two bytes a character: "README.TXT" adds 22
// bytes.
size_t InfoSize(const FatNode& node) { return SIZE_OF_EFI_FILE_INFO + (node.name.size() + 1) * 2; }

void FillInfo(const FatNode& node, uint32_t clusterBytes, EFI_FILE_INFO* info) {
  // Also supplies the name's terminator, as the copy at the end leaves it out. The caller must
  // have checked that InfoSize(node) bytes fit.
  std::memset(info, 0, InfoSize(node));
  info->Size = InfoSize(node);
  info->FileSize = node.IsDirectory() ? 0 : node.size;
  // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters give 8192, and 0 stays 0.
  // Widening first keeps the sum from wrapping for sizes near 4 GiB.
  info->PhysicalSize = (static_cast<uint64_t>(node.size) + clusterBytes - 1) / clusterBytes * clusterBytes;
  info->CreateTime = ToEfiTime(node.created);
  // The node has no time of day for the last access, so it shows as midnight.
  info->LastAccessTime = ToEfiTime({node.accessedDate, 0});
  info->ModificationTime = ToEfiTime(node.modified);
  info->Attribute = (node.attributes & EFI_FILE_VALID_ATTR) | (node.IsDirectory() ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(info->FileName, node.name.data(), node.name.size() * 2);
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                           UINT64 attributes);

// The object is marked and its node released, but it is not destroyed. Once the last handle on an
// entry lets go, the weak pointer in FatFileSystem::nodes expires and a later open starts from the
// directory entry again.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* self) {
  OpenFile* f = FromFile(self);
  if (f == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!f->fs->detached && f->write) {
    f->fs->volume->Flush();
  }
  f->block.signature = OpenFile::kClosed;
  f->node.reset();
  return EFI_SUCCESS;
}

// Ends the handle whatever happens to the file. A handle without write right, the root, a detached
// volume or a refused removal (a directory that is not empty) gives the warning
// EFI_WARN_DELETE_FAILURE.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL* self) {
  OpenFile* f = FromFile(self);
  if (f == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS result = EFI_WARN_DELETE_FAILURE;
  if (!f->fs->detached && f->write && !f->node->isRoot) {
    if (!EFI_ERROR(f->fs->volume->Remove(*f->node))) {
      // The slot may soon hold a new file. If another handle kept the old node alive, Share would
      // hand that node to the new file unless the key is removed here.
      f->fs->nodes.erase({f->node->parentCluster, f->node->slot});
      result = EFI_SUCCESS;
    }
  }
  f->block.signature = OpenFile::kClosed;
  f->node.reset();
  return result;
}

// Files read bytes from position; directories return one EFI_FILE_INFO per call, and a size of 0
// with success marks the end of the listing.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  FatVolume& v = *f->fs->volume;
  if (!f->node->IsDirectory()) {
    // In a file of 100 bytes, position 100 reads 0 bytes with success, while 101 is a device
    // error.
    if (f->position > f->node->size) {
      return EFI_DEVICE_ERROR;
    }
    if (*size != 0 && buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Passed as a copy, so the caller's size changes only after a successful read.
    size_t n = *size;
    const EFI_STATUS s = v.Read(*f->node, f->position, buffer, &n);
    if (EFI_ERROR(s)) {
      return s;
    }
    f->position += n;
    *size = n;
    return EFI_SUCCESS;
  }
  // A sub-directory lists "." and ".." first, as the firmware's driver does. The position is
  // the slot of the last entry returned, so deleting entries while listing skips none.
  FatNode e;
  bool found = false;
  // Asked even while the dot entries are due, so a directory that cannot be read fails on the
  // first call.
  const EFI_STATUS s = v.Next(*f->node, f->lastSlot, &e, &found);
  if (EFI_ERROR(s)) {
    return s;
  }
  if (!f->node->isRoot && f->dotsListed < 2) {
    e = *f->node;
    e.name = f->dotsListed == 0 ? u"." : u"..";
  } else if (!found) {
    *size = 0;
    return EFI_SUCCESS;
  }
  // Nothing has moved yet, so a caller that comes back with the size asked for gets the same
  // entry.
  if (*size < InfoSize(e)) {
    *size = InfoSize(e);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FillInfo(e, v.clusterBytes(), static_cast<EFI_FILE_INFO*>(buffer));
  *size = InfoSize(e);
  // The listing moves on after the entry has been copied out. For a dot entry e.slot is the
  // directory's slot in its parent, which must not get into lastSlot.
  if (!f->node->isRoot && f->dotsListed < 2) {
    ++f->dotsListed;
  } else {
    f->lastSlot = e.slot;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL* self, UINTN* size, const VOID* buffer) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || size == nullptr || (*size != 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  if (f->node->IsDirectory()) {
    return EFI_UNSUPPORTED;
  }
  if (!f->write) {
    return EFI_ACCESS_DENIED;
  }
  if (f->fs->volume->readOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  size_t n = *size;
  const EFI_STATUS s = f->fs->volume->Write(f->node.get(), f->position, buffer, &n);
  if (EFI_ERROR(s)) {
    *size = 0;
    return s;
  }
  // FatVolume::Write does the whole request or fails, so n is still the requested size here.
  f->position += n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* self, UINT64* position) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->node->IsDirectory()) {
    return EFI_UNSUPPORTED;
  }
  *position = f->position;
  return EFI_SUCCESS;
}

// For a directory only 0 is accepted, and it restarts the listing, dot entries included. A file's
// position may lie past the end: a read there fails, and a write fills the gap with zeros.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* self, UINT64 position) {
  OpenFile* f = FromFile(self);
  if (f == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->node->IsDirectory()) {
    if (position != 0) {
      return EFI_UNSUPPORTED;
    }
    f->dotsListed = 0;
    f->lastSlot = -1;
    return EFI_SUCCESS;
  }
  f->position = position == EFI_FILE_POSITION_END ? f->node->size : position;
  return EFI_SUCCESS;
}

// GetInfo's size exchange: with no buffer or too small a one the caller learns the size needed.
bool HasRoom(UINTN* size, size_t needed, const void* buffer) {
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return false;
  }
  return true;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, VOID* buffer) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || type == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  FatVolume& v = *f->fs->volume;
  if (*type == gEfiFileInfoGuid) {
    const size_t needed = InfoSize(*f->node);
    if (!HasRoom(size, needed, buffer)) {
      return EFI_BUFFER_TOO_SMALL;
    }
    FillInfo(*f->node, v.clusterBytes(), static_cast<EFI_FILE_INFO*>(buffer));
    *size = needed;
    return EFI_SUCCESS;
  }
  const std::u16string label = v.Label();
  if (*type == gEfiFileSystemInfoGuid) {
    const size_t needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (label.size() + 1) * 2;
    if (!HasRoom(size, needed, buffer)) {
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_SYSTEM_INFO*>(buffer);
    // Zeroing provides the label's terminator, which the copy leaves out.
    std::memset(info, 0, needed);
    info->Size = needed;
    info->ReadOnly = v.readOnly();
    info->VolumeSize = v.totalBytes();
    info->FreeSpace = v.freeBytes();
    info->BlockSize = v.clusterBytes();
    std::memcpy(info->VolumeLabel, label.data(), label.size() * 2);
    *size = needed;
    return EFI_SUCCESS;
  }
  if (*type == gEfiFileSystemVolumeLabelInfoIdGuid) {
    const size_t needed = (label.size() + 1) * 2;
    if (!HasRoom(size, needed, buffer)) {
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, needed);
    std::memcpy(buffer, label.data(), label.size() * 2);
    *size = needed;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// File info may change the size and attributes but not the name or the kind of entry; the other
// two types both set the volume label.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN size, const VOID* buffer) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || type == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  FatVolume& v = *f->fs->volume;
  if (v.readOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  if (*type == gEfiFileInfoGuid) {
    // The smallest info has an empty name, which still takes the two bytes of its terminator.
    if (size < SIZE_OF_EFI_FILE_INFO + 2) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const auto* info = static_cast<const EFI_FILE_INFO*>(buffer);
    // Size bounds the name scan below, so it must not reach past the buffer given.
    if (info->Size > size || (info->Attribute & ~EFI_FILE_VALID_ATTR) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (!f->write || f->node->isRoot) {
      return EFI_ACCESS_DENIED;
    }
    std::u16string name;
    for (size_t i = 0; SIZE_OF_EFI_FILE_INFO + 2 * (i + 1) <= info->Size && info->FileName[i] != 0; ++i) {
      name.push_back(info->FileName[i]);
    }
    if (!FatNamesEqual(name, f->node->name) || name.size() != f->node->name.size()) {
      return EFI_ACCESS_DENIED;  // renaming is not offered
    }
    if (((info->Attribute & EFI_FILE_DIRECTORY) != 0) != f->node->IsDirectory()) {
      return EFI_ACCESS_DENIED;
    }
    // The size goes first: growing passes through FatVolume::Write, which sets the archive bit,
    // and the attributes given here must have the last word.
    if (!f->node->IsDirectory() && info->FileSize != f->node->size) {
      const EFI_STATUS s = v.Resize(f->node.get(), info->FileSize);
      if (EFI_ERROR(s)) {
        return s;
      }
    }
    f->node->attributes = static_cast<uint8_t>((f->node->attributes & kFatAttrDirectory) |
                                               (info->Attribute & (EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY)));
    return v.UpdateEntry(*f->node);
  }
  if (*type == gEfiFileSystemInfoGuid || *type == gEfiFileSystemVolumeLabelInfoIdGuid) {
    const CHAR16* label = *type == gEfiFileSystemInfoGuid
                              ? static_cast<const EFI_FILE_SYSTEM_INFO*>(buffer)->VolumeLabel
                              : static_cast<const CHAR16*>(buffer);
    // Bytes before the label, so that the loop's bound counts from the start of the buffer for
    // both types.
    const size_t offset = *type == gEfiFileSystemInfoGuid ? SIZE_OF_EFI_FILE_SYSTEM_INFO : 0;
    std::u16string text;
    for (size_t i = 0; offset + 2 * (i + 1) <= size && label[i] != 0; ++i) {
      text.push_back(label[i]);
    }
    return v.SetLabel(text);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL* self) {
  OpenFile* f = FromFile(self);
  if (f == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  if (!f->write) {
    return EFI_ACCESS_DENIED;
  }
  return f->fs->volume->Flush();
}

// Walks the path from the root or from this handle's directory, one Lookup per part, and creates
// the last part when it is missing and mode asks for it. Missing directories on the way are not
// made.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                           UINT64 attributes) {
  OpenFile* f = FromFile(self);
  if (f == nullptr || out == nullptr || name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & ~EFI_FILE_VALID_ATTR) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (f->fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  FatVolume& v = *f->fs->volume;
  const bool write = (mode & EFI_FILE_MODE_WRITE) != 0;
  if (write && v.readOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  bool absolute = false;
  bool valid = true;
  std::vector<std::u16string> parts = SplitPath(name, &absolute, &valid);
  if (!valid) {
    return EFI_INVALID_PARAMETER;
  }
  // As the firmware's driver does, a part other than "." and ".." is looked up and created
  // without its leading spaces and its trailing spaces and dots; nothing may be left.
  for (std::u16string& part : parts) {
    if (part == u"." || part == u"..") {
      continue;
    }
    // " a.txt. " becomes "a.txt", while "..." or a part of blanks becomes empty and is refused.
    part.erase(0, part.find_first_not_of(u' '));
    part.erase(part.find_last_not_of(u" .") + 1);
    if (part.empty()) {
      return EFI_INVALID_PARAMETER;
    }
  }
  FatNode current = absolute ? v.Root() : *f->node;
  if (!current.IsDirectory()) {
    return EFI_NOT_FOUND;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    FatNode next;
    EFI_STATUS s = v.Lookup(current, parts[i], &next);
    if (s == EFI_NOT_FOUND && i + 1 == parts.size() && (mode & EFI_FILE_MODE_CREATE) != 0) {
      s = v.Create(current, parts[i], static_cast<uint8_t>(attributes & 0x37), &next);
    }
    if (EFI_ERROR(s)) {
      return s;
    }
    if (i + 1 < parts.size() && !next.IsDirectory()) {
      return EFI_NOT_FOUND;
    }
    current = next;
  }
  // Create mode passes this test, so a file just made with the read-only attribute can still be
  // filled through the handle that made it.
  if (write && !current.isRoot && (current.attributes & kFatAttrReadOnly) != 0 && (mode & EFI_FILE_MODE_CREATE) == 0) {
    return EFI_ACCESS_DENIED;
  }
  return f->fs->Open(f->fs->Share(current), write, out);
}

EFI_STATUS EFIAPI OpenVolumeEntry(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  FatFileSystem* fs = self == nullptr ? nullptr : ServiceFrom<FatFileSystem>(self, FatFileSystem::kSignature);
  if (fs == nullptr || root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (fs->detached) {
    return EFI_MEDIA_CHANGED;
  }
  return fs->Open(fs->Share(fs->volume->Root()), !fs->volume->readOnly(), root);
}

}  // namespace

// Gives handles on the same directory entry one node. With separate copies, a handle opened before
// an append would later write its old size and first cluster back over the entry.
std::shared_ptr<FatNode> FatFileSystem::Share(const FatNode& node) {
  // The root and a directory reached by ".." have no slot to serve as a key, and UpdateEntry
  // writes nothing for them, so a private copy does.
  if (node.isRoot || node.slot == UINT32_MAX) {
    return std::make_shared<FatNode>(node);
  }
  const auto key = std::make_pair(node.parentCluster, node.slot);
  // lock() is empty both for a new key and for a node whose last handle is gone; either way the
  // entry just read takes over.
  if (auto existing = nodes[key].lock()) {
    return existing;
  }
  auto shared = std::make_shared<FatNode>(node);
  nodes[key] = shared;
  return shared;
}

// The address given out points into a heap object, so it holds while files grows and until the
// file system is destroyed.
EFI_STATUS FatFileSystem::Open(const std::shared_ptr<FatNode>& node, bool writable, EFI_FILE_PROTOCOL** out) {
  auto file = std::make_unique<OpenFile>();
  file->fs = this;
  file->node = node;
  file->write = writable;
  file->block.signature = OpenFile::kSignature;
  file->block.owner = file.get();
  // The four null members are the Ex calls, which belong to a later revision of the protocol than
  // the one announced here.
  file->block.table = {EFI_FILE_PROTOCOL_REVISION,
                       FileOpen,
                       FileClose,
                       FileDelete,
                       FileRead,
                       FileWrite,
                       FileGetPosition,
                       FileSetPosition,
                       FileGetInfo,
                       FileSetInfo,
                       FileFlush,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};
  *out = &file->block.table;
  files.push_back(std::move(file));
  return EFI_SUCCESS;
}

// Defined here because the containers of file systems can be destroyed only where FatFileSystem is
// a complete type.
FatDriver::FatDriver() = default;
FatDriver::~FatDriver() = default;

void FatDriver::EndBoot(Machine& machine) {
  volumes_.clear();
  detached_.clear();
  BindingDriver::EndBoot(machine);
}

// Checks that the protocols are there, not that the volume is FAT; Start finds that out by
// mounting. Opening Disk I/O by driver also fails when another driver already holds it.
EFI_STATUS FatDriver::Supported(EFI_HANDLE controller) {
  void* io = nullptr;
  EFI_STATUS status =
      bs().OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &io, agent(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    return status;
  }
  bs().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent(), controller);
  return bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, nullptr, agent(), controller,
                           0x00000004u /* TEST_PROTOCOL */);
}

// Opens both protocols, mounts and then publishes the file system. A failure closes what was
// opened before it, or the controller would stay held by a driver that does nothing with it.
EFI_STATUS FatDriver::Start(EFI_HANDLE controller) {
  void* disk = nullptr;
  EFI_STATUS status =
      bs().OpenProtocol(controller, &gEfiDiskIoProtocolGuid, &disk, agent(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* block = nullptr;
  status =
      bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &block, agent(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    bs().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent(), controller);
    return status;
  }
  auto* diskIo = static_cast<EFI_DISK_IO_PROTOCOL*>(disk);
  auto* blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(block);
  auto fs = std::make_unique<FatFileSystem>();
  fs->machine = machine_;
  fs->blockIo = blockIo;
  FatMedium medium;
  // LastBlock is the number of the last block, hence the 1: 131071 with 512-byte blocks gives 64
  // MiB.
  medium.size = (blockIo->Media->LastBlock + 1) * blockIo->Media->BlockSize;
  medium.readOnly = blockIo->Media->ReadOnly;
  // Disk I/O takes byte offsets, so FatVolume can read and write pieces that do not line up with
  // blocks.
  medium.read = [diskIo, blockIo](uint64_t offset, void* buffer, size_t size) {
    return diskIo->ReadDisk(diskIo, blockIo->Media->MediaId, offset, size, buffer);
  };
  medium.write = [diskIo, blockIo](uint64_t offset, const void* buffer, size_t size) {
    return diskIo->WriteDisk(diskIo, blockIo->Media->MediaId, offset, size, buffer);
  };
  status = blockIo->Media->MediaPresent ? FatVolume::Mount(std::move(medium), &fs->volume) : EFI_NO_MEDIA;
  if (EFI_ERROR(status)) {
    bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
    bs().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent(), controller);
    if (status == EFI_VOLUME_CORRUPTED) {
      machine_->trace().Record(
          {.kind = TraceKind::Storage, .source = "fat", .summary = "damaged FAT volume refused", .fields = {}});
    }
    // Other mount failures, a foreign boot sector among them, say that this driver does not fit
    // the controller.
    return status == EFI_VOLUME_CORRUPTED ? status : EFI_UNSUPPORTED;
  }
  fs->sfs.signature = FatFileSystem::kSignature;
  fs->sfs.owner = fs.get();
  fs->sfs.table = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolumeEntry};
  fs->handle = controller;
  status = machine_->InstallProtocol(&fs->handle, gEfiSimpleFileSystemProtocolGuid, &fs->sfs.table);
  if (EFI_ERROR(status)) {
    bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
    bs().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent(), controller);
    return status;
  }
  volumes_[controller] = std::move(fs);
  return EFI_SUCCESS;
}

EFI_STATUS FatDriver::Stop(EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
  auto it = volumes_.find(controller);
  if (it == volumes_.end()) {
    return EFI_DEVICE_ERROR;
  }
  FatFileSystem& fs = *it->second;
  // Written out while Disk I/O is still open, since the volume writes through it.
  fs.volume->Flush();
  const EFI_STATUS status = machine_->UninstallProtocol(controller, gEfiSimpleFileSystemProtocolGuid, &fs.sfs.table);
  // A refused uninstall leaves the volume mounted and usable, as nothing has been closed yet.
  if (EFI_ERROR(status)) {
    return status;
  }
  bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
  bs().CloseProtocol(controller, &gEfiDiskIoProtocolGuid, agent(), controller);
  // Handles still open see the media gone; they stay valid objects until the boot ends. The
  // mount and its directory indexes are no longer reached, so a long boot that attaches disk
  // after disk does not keep every one of them.
  fs.detached = true;
  fs.volume.reset();
  fs.nodes.clear();
  // Moved before the erase, so the object lives on for the handles that still point to it.
  detached_.push_back(std::move(it->second));
  volumes_.erase(it);
  return EFI_SUCCESS;
}

ZKEMU_REGISTER_SERVICE("fat", FatDriver);

}  // namespace zkemu
