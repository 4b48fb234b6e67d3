/*
 * Tests the file handle routines twice: on an in-memory tree with injected faults, then on a FAT
 * volume served by the machine's own driver. In the first part every handle is a FakeFile whose
 * first member is the protocol, which lets the callbacks reach the node, the position and the
 * fixture's shared Faults. A test sets faults_, opens a node and calls the library through
 * Probe(). Buffers that come back are handed to Own, and nodes must outlive the handles opened on
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator/storage/DiskBuilder.h"
#include "platform/lib/FileLib.h"
#include "platform/uefi/Status.h"
#include "tests/platform/PlatformProbeFixture.h"
#include "tests/platform/Ucs2Text.h"

namespace {

using zktest::Narrow;

// An in-memory directory tree behind EFI_FILE_PROTOCOL handles, with the Read semantics of a
// UEFI file system: a directory gives one EFI_FILE_INFO per Read and a size of 0 at its end,
// EFI_BUFFER_TOO_SMALL (with the size needed) when an entry does not fit.
struct Node {
  std::u16string name;
  bool directory = false;
  std::vector<UINT8> data;
  std::vector<Node> children;
};

// The tests fill this by position, for example {EFI_SUCCESS, row.read, row.chunk, row.overReport},
// so reordering the fields would silently change which fault a row injects.
struct Faults {
  EFI_STATUS getInfo = EFI_SUCCESS;
  EFI_STATUS read = EFI_SUCCESS;
  UINTN maxReadChunk = 0;     // a file Read returns at most this many bytes (0: all)
  UINTN overReport = 0;       // a file Read claims this many bytes more than it copied
  bool unterminated = false;  // directory entries come without the name's terminator
  int closes = 0;             // Close calls seen
};

// Both pointers are borrowed: the node belongs to the test and the faults to the fixture.
struct FakeFile {
  EFI_FILE_PROTOCOL protocol;  // first member: handles are FakeFile pointers
  const Node* node;
  Faults* faults;
  // A byte offset for a file, but the index of the next child for a directory.
  UINT64 position;
};
// Only for a standard-layout type may a pointer to the first member be cast to the whole object,
// as Self does.
static_assert(std::is_standard_layout_v<FakeFile>);

// Builds the variable-length record: the fixed part, then the name with its terminator. The name
// "a" adds 4 bytes. Fields that are not set, such as the times, stay zero.
std::vector<UINT8> InfoOf(const Node& node) {
  std::vector<UINT8> info(SIZE_OF_EFI_FILE_INFO + (node.name.size() + 1) * sizeof(CHAR16));
  auto* record = reinterpret_cast<EFI_FILE_INFO*>(info.data());
  record->Size = info.size();
  record->FileSize = node.data.size();
  record->PhysicalSize = node.data.size();
  record->Attribute = node.directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  std::memcpy(info.data() + SIZE_OF_EFI_FILE_INFO, node.name.c_str(), (node.name.size() + 1) * sizeof(CHAR16));
  return info;
}

FakeFile& Self(EFI_FILE_PROTOCOL* file) { return *reinterpret_cast<FakeFile*>(file); }

EFI_STATUS EFIAPI FakeRead(EFI_FILE_PROTOCOL* file, UINTN* size, VOID* buffer) {
  FakeFile& self = Self(file);
  // An injected error returns before anything changes, so size and position keep their values.
  if (EFI_ERROR(self.faults->read)) {
    return self.faults->read;
  }
  if (self.node->directory) {
    if (self.position >= self.node->children.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const std::vector<UINT8> info = InfoOf(self.node->children[self.position]);
    if (*size < info.size()) {
      *size = info.size();
      // The position stays where it is, so the same entry can be read again with a larger buffer.
      return EFI_BUFFER_TOO_SMALL;
    }
    // Leaves out the two bytes of the terminator. The record's own Size field still counts them,
    // and the caller's buffer keeps whatever it held behind the name.
    const size_t copied = info.size() - (self.faults->unterminated ? sizeof(CHAR16) : 0);
    std::memcpy(buffer, info.data(), copied);
    *size = copied;
    ++self.position;
    return EFI_SUCCESS;
  }
  // The inner min keeps the subtraction from wrapping when the position lies past the end: at 6000
  // in a file of 5000 bytes, 5000 - 5000 leaves 0.
  UINTN count = std::min<UINTN>(*size, self.node->data.size() - std::min<UINTN>(self.position, self.node->data.size()));
  if (self.faults->maxReadChunk != 0) {
    count = std::min(count, self.faults->maxReadChunk);
  }
  std::memcpy(buffer, self.node->data.data() + self.position, count);
  // Moves by the bytes really copied, even when the size reported next is inflated.
  self.position += count;
  *size = count + self.faults->overReport;
  return EFI_SUCCESS;
}

// Only counts. The object itself stays in handles_ until the fixture goes.
EFI_STATUS EFIAPI FakeClose(EFI_FILE_PROTOCOL* file) {
  ++Self(file).faults->closes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetPosition(EFI_FILE_PROTOCOL* file, UINT64 position) {
  FakeFile& self = Self(file);
  // A directory can only be rewound to its start, which is what makes a second enumeration
  // possible.
  if (self.node->directory && position != 0) {
    return EFI_UNSUPPORTED;
  }
  self.position = position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetInfo(EFI_FILE_PROTOCOL* file, const EFI_GUID* type, UINTN* size, VOID* buffer) {
  FakeFile& self = Self(file);
  if (EFI_ERROR(self.faults->getInfo)) {
    return self.faults->getInfo;
  }
  if (!(*type == gEfiFileInfoGuid)) {
    return EFI_UNSUPPORTED;
  }
  const std::vector<UINT8> info = InfoOf(*self.node);
  // A call with too small a buffer learns the size it needs and can then repeat the request.
  if (*size < info.size()) {
    *size = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, info.data(), info.size());
  *size = info.size();
  return EFI_SUCCESS;
}

class FileLibTest : public zk::testing::PlatformProbeTest {
 protected:
  // An open handle on node.
  EFI_FILE_PROTOCOL* Open(const Node& node) {
    // Value-initialised, so the callbacks not set below are null; the routines can use only these
    // four on a fake handle. The heap object keeps its address while handles_ grows.
    auto file = std::make_unique<FakeFile>();
    file->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    file->protocol.Read = &FakeRead;
    file->protocol.Close = &FakeClose;
    file->protocol.SetPosition = &FakeSetPosition;
    file->protocol.GetInfo = &FakeGetInfo;
    // Keeps the address of the node, so don't pass a temporary.
    file->node = &node;
    file->faults = &faults_;
    file->position = 0;
    handles_.push_back(std::move(file));
    return &handles_.back()->protocol;
  }

  // Every name of directory, by FindFirstEntry/FindNextEntry, with "/" after directories.
  std::vector<std::string> List(EFI_FILE_PROTOCOL* directory, EFI_STATUS* status) {
    std::vector<std::string> names;
    EFI_FILE_INFO* raw = nullptr;
    *status = Probe().FindFirstEntry(directory, &raw);
    // FindFirstEntry allocates one record and FindNextEntry refills it, so a single owner covers
    // the whole loop.
    auto entry = Own(raw);
    // If the first call fails, the body never runs and entry is not touched. A later failure ends
    // the loop with the names found so far and leaves its status for the caller.
    for (BOOLEAN noMore = FALSE; !EFI_ERROR(*status) && !noMore;
         *status = Probe().FindNextEntry(directory, entry.get(), &noMore)) {
      names.push_back(Narrow(entry->FileName) + (zk::FileInfoIsDirectory(entry.get()) ? "/" : ""));
    }
    return names;
  }

  Faults faults_;
  std::vector<std::unique_ptr<FakeFile>> handles_;
};

TEST_F(FileLibTest, EnumeratesEveryEntry) {
  // 255 characters, the longest FAT name, still fits the entry buffer.
  const std::u16string longName(255, u'n');
  // The long name needs 80 + 256 * 2 = 592 bytes, within the 602 of the entry buffer.
  Node root{
      u"", true, {}, {{u"recovery.mft", false, {1, 2, 3}, {}}, {u"efi", true, {}, {}}, {longName, false, {}, {}}}};
  EFI_FILE_PROTOCOL* directory = Open(root);

  EFI_STATUS status;
  EXPECT_EQ(List(directory, &status), (std::vector<std::string>{"recovery.mft", "efi/", Narrow(longName.c_str())}));
  EXPECT_EQ(status, EFI_SUCCESS);
  // Enumerating again starts over from the first entry.
  EXPECT_EQ(List(directory, &status).size(), 3u);

  // A file system that leaves names unterminated: no entry shows a tail of the one before.
  faults_.unterminated = true;
  // The longer name comes first on purpose: if the buffer were not cleared between reads, the
  // second entry would read "aootx64.efi".
  Node shrinking{u"", true, {}, {{u"bootx64.efi", false, {}, {}}, {u"a", false, {}, {}}}};
  EXPECT_EQ(List(Open(shrinking), &status), (std::vector<std::string>{"bootx64.efi", "a"}));
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST_F(FileLibTest, EnumerationEndsAndFails) {
  struct Row {
    const char* name;
    Node node;
    Faults faults;
    EFI_STATUS status;
    size_t entries;
  };
  // 80 + 262 * 2 = 604 bytes, two more than fit.
  const std::u16string tooLong(261, u'x');  // its terminator no longer fits 602 bytes
  // The last column counts the names listed before the status came up. With the overlong name that
  // is one, since the entry before it was already read.
  const Row rows[] = {
      {"empty directory", {u"d", true, {}, {}}, {}, EFI_NOT_FOUND, 0},
      {"a file is not a directory", {u"f", false, {1}, {}}, {}, EFI_INVALID_PARAMETER, 0},
      {"name too long for the buffer",
       {u"d", true, {}, {{u"a", false, {}, {}}, {tooLong, false, {}, {}}}},
       {},
       EFI_BUFFER_TOO_SMALL,
       1},
      {"information unreadable",
       {u"d", true, {}, {{u"a", false, {}, {}}}},
       {EFI_DEVICE_ERROR, EFI_SUCCESS, 0},
       EFI_DEVICE_ERROR,
       0},
      {"read fails",
       {u"d", true, {}, {{u"a", false, {}, {}}}},
       {EFI_SUCCESS, EFI_VOLUME_CORRUPTED, 0},
       EFI_VOLUME_CORRUPTED,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    faults_ = row.faults;
    EFI_STATUS status;
    EXPECT_EQ(List(Open(row.node), &status).size(), row.entries);
    EXPECT_EQ(status, row.status);
    // List has dropped its record by now, so any pool still held was left behind by a failing
    // call.
    EXPECT_EQ(HeldPool(), 0);
  }
  // A junk start value, so that the null check at the end proves the failing call wrote the
  // pointer.
  EFI_FILE_INFO* entry = reinterpret_cast<EFI_FILE_INFO*>(1);
  EXPECT_EQ(Probe().FindFirstEntry(nullptr, &entry), EFI_INVALID_PARAMETER);
  // The last row left a read error in the shared faults, which would hide the allocation failure.
  faults_ = {};
  Node full{u"d", true, {}, {{u"a", false, {}, {}}}};
  machine.FailAllocation(2);  // the entry buffer, after the directory test's information
  EXPECT_EQ(Probe().FindFirstEntry(Open(full), &entry), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(entry, nullptr);
}

TEST_F(FileLibTest, SizeAndDirectoryTest) {
  // 70000 does not fit 16 bits, so a size cut to that width would be noticed.
  Node file{u"bootx64.efi", false, std::vector<UINT8>(70000, 0x5A), {}};
  Node directory{u"boot", true, {}, {}};
  UINT64 size = 0;
  EXPECT_EQ(Probe().FileHandleGetSize(Open(file), &size), EFI_SUCCESS);
  EXPECT_EQ(size, 70000u);
  // EFI_NOT_FOUND means "not a directory". Other errors come through unchanged, as EFI_NO_MEDIA
  // does below, so a caller can tell the two apart.
  EXPECT_EQ(Probe().FileHandleIsDirectory(Open(file)), EFI_NOT_FOUND);
  EXPECT_EQ(Probe().FileHandleIsDirectory(Open(directory)), EFI_SUCCESS);
  auto info = Own(Probe().FileHandleGetInfo(Open(file)));
  ASSERT_TRUE(info);
  EXPECT_EQ(Narrow(info->FileName), "bootx64.efi");

  faults_.getInfo = EFI_NO_MEDIA;
  EXPECT_EQ(Probe().FileHandleGetSize(Open(file), &size), EFI_NO_MEDIA);
  EXPECT_EQ(Probe().FileHandleIsDirectory(Open(file)), EFI_NO_MEDIA);
  // This form returns only a pointer, so the reason for the failure is lost.
  EXPECT_EQ(Probe().FileHandleGetInfo(Open(file)), nullptr);
  EXPECT_EQ(Probe().FileHandleGetSize(nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_F(FileLibTest, GuardClosesOnce) {
  Node file{u"f", false, {}, {}};
  {
    // Close calls on all handles add up in the one shared counter, so the expected numbers run on
    // through the whole test.
    zk::FileHandleGuard guard(Open(file));
    *guard.Receive() = Open(file);  // taking a new handle closes the old one
    EXPECT_EQ(faults_.closes, 1);
  }
  EXPECT_EQ(faults_.closes, 2);
  EFI_FILE_PROTOCOL* kept = nullptr;
  {
    zk::FileHandleGuard guard(Open(file));
    // Release gives the handle up without closing it, so the count stays at 2 and closing becomes
    // the duty of whoever takes it.
    kept = guard.Release();
  }
  EXPECT_EQ(faults_.closes, 2);
  EXPECT_NE(kept, nullptr);
}

TEST_F(FileLibTest, ReadAll) {
  std::vector<UINT8> content(5000);
  for (size_t i = 0; i < content.size(); ++i) {
    // The pattern repeats every 256 bytes, and 999 is no multiple of that, so a chunk put in the
    // wrong place changes the content.
    content[i] = static_cast<UINT8>(i * 7);
  }
  Node file{u"recovery.sig", false, content, {}};
  struct Row {
    const char* name;
    UINT64 maxSize;
    UINTN chunk;
    EFI_STATUS read;
    EFI_STATUS status;
    UINTN overReport = 0;
  };
  // A limit of 0 means no limit, and a limit equal to the size still passes. With chunks of 999,
  // the 5000 bytes take five full reads and one of 5. In the last row each read claims 2 too many:
  // when every call asks for the rest, four claims of 1001 leave 996 to ask for, and the fifth
  // then claims 998.
  const Row rows[] = {
      {"whole file", 0, 0, EFI_SUCCESS, EFI_SUCCESS},
      {"limit equal to the size", 5000, 0, EFI_SUCCESS, EFI_SUCCESS},
      {"short reads are continued", 0, 999, EFI_SUCCESS, EFI_SUCCESS},
      {"larger than the limit", 4999, 0, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"read fails", 0, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"a read claiming more than it was asked", 0, 999, EFI_SUCCESS, EFI_DEVICE_ERROR, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    faults_ = {EFI_SUCCESS, row.read, row.chunk, row.overReport};
    // Junk start values show that a failing call resets both outputs.
    void* raw = reinterpret_cast<void*>(1);
    UINTN size = 1;
    EXPECT_EQ(Probe().FileHandleReadAll(Open(file), &raw, &size, row.maxSize), row.status);
    auto data = Own(static_cast<UINT8*>(raw));
    if (row.status == EFI_SUCCESS) {
      // Stops here on a wrong size, because the next line reads that many bytes from the buffer.
      ASSERT_EQ(size, content.size());
      EXPECT_EQ(std::vector<UINT8>(data.get(), data.get() + size), content);
    } else {
      EXPECT_FALSE(data);
      EXPECT_EQ(size, 0u);
    }
  }
  faults_ = {};
  Node empty{u"empty", false, {}, {}};
  void* raw = reinterpret_cast<void*>(1);
  UINTN size = 1;
  // An empty file succeeds without a buffer, so a null pointer alone does not mean failure; the
  // status decides.
  EXPECT_EQ(Probe().FileHandleReadAll(Open(empty), &raw, &size, 0), EFI_SUCCESS);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(size, 0u);
  machine.FailAllocation(2);  // the data buffer, after the information
  EXPECT_EQ(Probe().FileHandleReadAll(Open(file), &raw, &size, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(raw, nullptr);
}

// The same routines on a volume of the machine's own FAT driver: directory reads, long names
// and file sizes as a real file system gives them.
class FileLibVolumeTest : public FileLibTest {
 protected:
  // The members are initialised before this body runs, so content_ already has its 70000 bytes.
  // The disk is added here, before the test body looks for volumes.
  FileLibVolumeTest() {
    for (size_t i = 0; i < content_.size(); ++i) {
      content_[i] = static_cast<UINT8>(i * 13);
    }
    zkemu::VolumeLayout volume;
    volume.label = "DATA";
    volume.sizeBytes = 34ull << 20;
    // The efi and boot directories are not listed on their own; they come from the path of the
    // file inside them.
    volume.files = {{"recovery.mft", {1, 2, 3}}, {"efi/boot/bootx64.efi", content_}, {longName_, {}}};
    zkemu::DiskLayout disk;
    disk.name = "data";
    disk.volumes.push_back(volume);
    FindService<zkemu::DisksService>("disks")->AddDisk(disk);
  }
  // The volume's root directory, open.
  EFI_FILE_PROTOCOL* OpenRoot() {
    // Exactly one volume is expected. With any other number the root stays null, and the test
    // stops at its own check instead of using an arbitrary volume.
    const std::vector<EFI_HANDLE> volumes = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    EXPECT_EQ(volumes.size(), 1u);
    void* fs = nullptr;
    EFI_FILE_PROTOCOL* root = nullptr;
    if (volumes.size() == 1 &&
        BS()->HandleProtocol(volumes[0], &gEfiSimpleFileSystemProtocolGuid, &fs) == EFI_SUCCESS) {
      auto* system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fs);
      EXPECT_EQ(system->OpenVolume(system, &root), EFI_SUCCESS);
    }
    return root;
  }
  static EFI_FILE_PROTOCOL* OpenIn(EFI_FILE_PROTOCOL* directory, const CHAR16* path) {
    EFI_FILE_PROTOCOL* file = nullptr;
    // ASSERT_EQ can't be used in a function that returns a value, so a failed open is recorded and
    // null is returned. The caller owns the handle.
    EXPECT_EQ(directory->Open(directory, &file, path, EFI_FILE_MODE_READ, 0), EFI_SUCCESS) << Narrow(path);
    return file;
  }

  std::vector<UINT8> content_ = std::vector<UINT8>(70000);
  const std::string longName_ = std::string(251, 'n') + ".efi";  // 255 characters, the longest FAT name
};

TEST_F(FileLibVolumeTest, OnTheMachinesFatVolume) {
  zk::FileHandleGuard root(OpenRoot());
  ASSERT_NE(root.Get(), nullptr);
  EFI_STATUS status;
  std::vector<std::string> names = List(root.Get(), &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  // Sorted so the test does not depend on the order in which the volume stores its entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"efi/", longName_, "recovery.mft"}));

  zk::FileHandleGuard boot(OpenIn(root.Get(), u"efi\\boot"));
  EXPECT_EQ(Probe().FileHandleIsDirectory(boot.Get()), EFI_SUCCESS);
  // A FAT subdirectory, unlike the root, holds entries for itself and its parent. The enumeration
  // passes them on, so code that descends into directories must skip them.
  EXPECT_EQ(List(boot.Get(), &status), (std::vector<std::string>{"./", "../", "bootx64.efi"}));
  zk::FileHandleGuard file(OpenIn(boot.Get(), u"bootx64.efi"));
  UINT64 size = 0;
  EXPECT_EQ(Probe().FileHandleGetSize(file.Get(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, content_.size());
  EXPECT_EQ(Probe().FileHandleIsDirectory(file.Get()), EFI_NOT_FOUND);
  EFI_FILE_INFO* entry = nullptr;
  EXPECT_EQ(Probe().FindFirstEntry(file.Get(), &entry), EFI_INVALID_PARAMETER);

  void* raw = nullptr;
  UINTN read = 0;
  ASSERT_EQ(Probe().FileHandleReadAll(file.Get(), &raw, &read, 0), EFI_SUCCESS);
  auto data = Own(static_cast<UINT8*>(raw));
  ASSERT_EQ(read, content_.size());
  EXPECT_EQ(std::vector<UINT8>(data.get(), data.get() + read), content_);
  // One byte under the size is refused. The earlier buffer is already owned by data, so
  // overwriting raw loses nothing.
  EXPECT_EQ(Probe().FileHandleReadAll(file.Get(), &raw, &read, content_.size() - 1), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
