// The volume file operations on a FAT volume of an emulated disk: whole-file reads and writes
// with their limits, directory creation along a path, path joining and protection, deleting a
// tree around the protected directory, and copying a nested tree.
#include <gtest/gtest.h>

#include <algorithm>

#include "recovery/acquire/VolumePaths.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the recovery driver's file and path operations through a storage probe and checks
// their results by listing and reading the volumes. The file tests start from two disks with
// identical contents: most work on the root of the first volume, while the second serves as a copy
// target or is addressed by handle. The path tests need no disks of their own and mainly compare
// spellings against expected answers. Pool balances are checked as well, so buffers and file
// handles must be released before a test ends.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class VolumeFiles : public zktest::StorageProbeBoot {
 protected:
  // Both volumes get the same files, so the tests do not depend on the order in which the handles
  // are found.
  void SetUp() override {
    for (const char* name : {"first", "second"}) {
      zkemu::DiskLayout disk;
      disk.name = name;
      // The first letter tells the disks apart: "first" gets device 0x1F and "second" gets 0x1D,
      // so their device paths differ.
      disk.pciPath = {{name[0] == 'f' ? uint8_t{0x1F} : uint8_t{0x1D}, 0}};
      zkemu::VolumeLayout volume;
      volume.label = name[0] == 'f' ? "DATA" : "OTHER";
      volume.sizeBytes = 40ull << 20;
      volume.files = {{"empty.bin", {}},
                      {"nine.bin", Bytes(9, 9)},
                      {"eleven.bin", Bytes(11, 11)},
                      {"efi/boot/x", Text("boot")},
                      {"efi/zk/devfw/a", Text("firmware")},
                      {"setup.bin", Text("setup")}};
      disk.volumes.push_back(volume);
      Disks().AddDisk(disk);
    }
    // The disks must be described before the base SetUp, because the file system handles are
    // looked up right after it. A fatal failure inside it would otherwise not stop this function.
    ASSERT_NO_FATAL_FAILURE(zktest::StorageProbeBoot::SetUp());
    for (EFI_HANDLE h : Handles(gEfiSimpleFileSystemProtocolGuid)) {
      volumes_.push_back(h);
    }
    ASSERT_EQ(volumes_.size(), 2u);
    root_ = Root(volumes_[0]);
  }
  void TearDown() override {
    // TearDown also runs when SetUp gave up early, and then no root was opened.
    if (root_ != nullptr) {
      root_->Close(root_);
    }
    // The root is closed first, because an open file handle may hold pool memory and would spoil
    // the balance.
    EXPECT_EQ(PoolSinceBoot(), 0);
    zktest::StorageProbeBoot::TearDown();
  }

  std::vector<EFI_HANDLE> volumes_;
  EFI_FILE_PROTOCOL* root_ = nullptr;
};

TEST_F(VolumeFiles, ReadWholeFileLimitsAndErrors) {
  struct Case {
    const CHAR16* name;
    // The limit is inclusive and 0 means no limit: eleven bytes pass with 11 and with 0, but fail
    // with 10.
    UINTN maxSize;
    EFI_STATUS status;
    UINTN size;
  } cases[] = {
      {u"empty.bin", 0, EFI_SUCCESS, 0},       {u"nine.bin", 10, EFI_SUCCESS, 9},
      {u"eleven.bin", 10, EFI_LOAD_ERROR, 11}, {u"eleven.bin", 11, EFI_SUCCESS, 11},
      {u"eleven.bin", 0, EFI_SUCCESS, 11},     {u"missing.bin", 0, EFI_NOT_FOUND, 0},
      {u"efi\\boot\\x", 0, EFI_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    void* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Probe().ReadWholeFile(root_, c.name, &buffer, &size, c.maxSize), c.status);
    // When a file is over the limit, its real size is still reported, 11 for the limit of 10. For
    // a missing file the size is left unchecked.
    if (c.status != EFI_NOT_FOUND) {
      EXPECT_EQ(size, c.size);
    }
    // An empty file succeeds without a buffer, so callers cannot take a null buffer for an error.
    EXPECT_EQ(buffer == nullptr, c.status != EFI_SUCCESS || c.size == 0);
    Probe().FreePool(buffer);
  }
  // Any non-null address will do here. The output pointer must be null on entry, which keeps a
  // call from overwriting a buffer its caller still owns.
  void* notEmpty = this;
  UINTN size = 0;
  EXPECT_EQ(Probe().ReadWholeFile(root_, u"nine.bin", &notEmpty, &size, 0), EFI_BAD_BUFFER_SIZE);
  // The null root is reported ahead of the occupied buffer pointer.
  EXPECT_EQ(Probe().ReadWholeFile(nullptr, u"nine.bin", &notEmpty, &size, 0), EFI_INVALID_PARAMETER);
  void* buffer = nullptr;
  EXPECT_EQ(Probe().ReadFileFromVolume(volumes_[1], u"setup.bin", &buffer, &size, 0), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size), Text("setup"));
  Probe().FreePool(buffer);
  // Cleared again, since a stale pointer would itself be refused as an occupied buffer.
  buffer = nullptr;
  EXPECT_EQ(Probe().ReadFileFromVolume(nullptr, u"setup.bin", &buffer, &size, 0), EFI_INVALID_PARAMETER);
  // A handle without a file system (the disk itself).
  EFI_HANDLE disk = nullptr;
  for (EFI_HANDLE h : Handles(gEfiBlockIoProtocolGuid)) {
    // A handle with block access but no file system gives EFI_NOT_FOUND, unlike a null handle,
    // which is a parameter error.
    if (Interface<void>(h, gEfiSimpleFileSystemProtocolGuid) == nullptr) {
      disk = h;
    }
  }
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(Probe().ReadFileFromVolume(disk, u"setup.bin", &buffer, &size, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Probe().OpenVolumeRoot(disk), nullptr);
  EXPECT_EQ(Probe().OpenVolumeRoot(nullptr), nullptr);
}

TEST_F(VolumeFiles, WriteWholeFileCreatesReplacesAndCutsTheOldTail) {
  EXPECT_EQ(Probe().WriteWholeFile(root_, u"new.txt", "hello", 5), EFI_SUCCESS);
  EXPECT_EQ(ReadFile(root_, u"new.txt"), Text("hello"));
  // Writing 2 bytes over 5 must leave "hi"; without cutting the file, the old tail would give
  // "hillo".
  EXPECT_EQ(Probe().WriteWholeFile(root_, u"new.txt", "hi", 2), EFI_SUCCESS);
  EXPECT_EQ(ReadFile(root_, u"new.txt"), Text("hi"));
  // Writing does not create missing directories; CreatePathDirectories has to run first.
  EXPECT_EQ(Probe().WriteWholeFile(root_, u"nodir\\new.txt", "x", 1), EFI_NOT_FOUND);
  EXPECT_EQ(Probe().WriteWholeFile(nullptr, u"new.txt", "x", 1), EFI_INVALID_PARAMETER);

  struct Case {
    const char* what;
    const void* data;
    // Data and size must agree: either both are given or neither is, and neither writes an empty
    // file.
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {"data and size", "abc", 3, EFI_SUCCESS},
      {"data with size 0", "abc", 0, EFI_INVALID_PARAMETER},
      {"no data with a size", nullptr, 3, EFI_INVALID_PARAMETER},
      {"neither", nullptr, 0, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Probe().WriteFileToVolume(c.data, c.size, volumes_[1], u"written.bin"), c.status);
  }
  EXPECT_EQ(Probe().WriteFileToVolume("abc", 3, nullptr, u"x"), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeFiles, AFullVolumeIsReportedAsOutOfResources) {
  // 48 MiB cannot fit on a volume of 40 MiB, so the write runs out of space whatever the file
  // system itself takes up.
  const Bytes big(48ull << 20, 1);
  EXPECT_EQ(Probe().WriteWholeFile(root_, u"big.bin", big.data(), big.size()), EFI_OUT_OF_RESOURCES);
}

TEST_F(VolumeFiles, CreatePathDirectoriesMakesEveryDirectoryBeforeTheName) {
  // The part after the last separator is taken as a file name and not created: this makes new and
  // new\boot, and leaves new\boot empty.
  EXPECT_EQ(Probe().CreatePathDirectories(u"new/boot/bootx64.efi", root_), EFI_SUCCESS);
  EXPECT_EQ(List(root_, u"new"), std::vector<std::u16string>{u"boot"});
  EXPECT_TRUE(List(root_, u"new\\boot").empty());
  // A leading separator yields no directory of its own, so only lead is made, directly under the
  // root.
  EXPECT_EQ(Probe().CreatePathDirectories(u"\\lead\\x.bin", root_), EFI_SUCCESS);
  EXPECT_EQ(List(root_, u"lead").size(), 0u);
  auto names = List(root_);
  EXPECT_NE(std::find(names.begin(), names.end(), u"lead"), names.end());
  const size_t before = List(root_).size();
  // Neither a bare name nor a lone separator names a directory, so the root listing must not grow.
  EXPECT_EQ(Probe().CreatePathDirectories(u"plain.bin", root_), EFI_SUCCESS);
  EXPECT_EQ(Probe().CreatePathDirectories(u"/", root_), EFI_SUCCESS);
  EXPECT_EQ(List(root_).size(), before);
  // An existing directory is entered, not made again.
  EXPECT_EQ(Probe().CreatePathDirectories(u"efi/boot/y/z", root_), EFI_SUCCESS);
  EXPECT_TRUE(List(root_, u"efi\\boot\\y").empty());
  // A directory name of 100 characters is refused outright instead of being cut to a different
  // name.
  EXPECT_EQ(Probe().CreatePathDirectories(std::u16string(100, u'd').append(u"/x").c_str(), root_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().CreatePathDirectories(nullptr, root_), EFI_INVALID_PARAMETER);
}

// The 99-character limit is the directory buffer's; a file name may be as long as FAT allows.
TEST_F(VolumeFiles, FileNamesUpToTheFatLimitAreWritten) {
  for (size_t length : {99u, 100u, 200u, 255u}) {
    SCOPED_TRACE(length);
    // The four characters of ".bin" are part of the length, so the name has exactly the length
    // under test.
    std::u16string name(length - 4, u'n');
    name += u".bin";
    const std::u16string path = u"long\\" + name;
    ASSERT_EQ(Probe().CreatePathDirectories(path.c_str(), root_), EFI_SUCCESS);
    ASSERT_EQ(Probe().WriteWholeFile(root_, path.c_str(), "data", 4), EFI_SUCCESS);
    EXPECT_EQ(ReadFile(root_, path), Text("data"));
    // The prefix makes the last name up to 260 characters long, and it still passes: the final
    // part is not a directory and is not measured here.
    EXPECT_EQ(Probe().CreatePathDirectories((u"plain" + name).c_str(), root_), EFI_SUCCESS);
  }
  EXPECT_EQ(List(root_, u"long").size(), 4u);
}

TEST_F(VolumeFiles, DeleteTreeKeepsTheProtectedDirectoryAndItsParents) {
  // Short of memory the walk may stop or leave entries, but it never deletes a kept file.
  for (uint64_t nth = 1; nth < 30; ++nth) {
    machine.FailAllocation(nth);
    (void)Probe().DeleteTree(root_, nullptr, ProtectedPathList, ProtectedPathCount);
    machine.FailAllocation(0);
    ASSERT_EQ(ReadFile(root_, u"efi\\zk\\devfw\\a"), Text("firmware")) << nth;
  }
  EXPECT_EQ(Probe().DeleteTree(root_, nullptr, ProtectedPathList, ProtectedPathCount), EFI_SUCCESS);
  // The walk goes into efi and efi\zk because they lead to the protected directory, and removes
  // the rest, such as efi\boot.
  EXPECT_EQ(List(root_), std::vector<std::u16string>{u"efi"});
  EXPECT_EQ(List(root_, u"efi"), std::vector<std::u16string>{u"zk"});
  EXPECT_EQ(List(root_, u"efi\\zk"), std::vector<std::u16string>{u"devfw"});
  EXPECT_EQ(List(root_, u"efi\\zk\\devfw"), std::vector<std::u16string>{u"a"});
  EXPECT_EQ(ReadFile(root_, u"efi\\zk\\devfw\\a"), Text("firmware"));

  // With no protected list the kept branch goes too, but the root directory stays and can still be
  // listed.
  EXPECT_EQ(Probe().DeleteTree(root_, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(List(root_).empty());
  EXPECT_EQ(Probe().DeleteTree(nullptr, nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeFiles, CopyTreeCopiesANestedTree) {
  ASSERT_EQ(Probe().CreatePathDirectories(u"deep/er/still/f", root_), EFI_SUCCESS);
  ASSERT_EQ(Probe().WriteWholeFile(root_, u"deep\\er\\still\\f", "leaf", 4), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* other = Root(volumes_[1]);
  ASSERT_NE(other, nullptr);
  // The target starts out with the same files, so without emptying it the comparison would pass
  // even if nothing were copied.
  ASSERT_EQ(Probe().DeleteTree(other, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Probe().CopyTree(root_, other), EFI_SUCCESS);
  for (const std::u16string path :
       {u"nine.bin", u"empty.bin", u"efi\\boot\\x", u"efi\\zk\\devfw\\a", u"deep\\er\\still\\f"}) {
    EXPECT_EQ(ReadFile(other, path), ReadFile(root_, path)) << std::string(path.begin(), path.end());
  }
  auto a = List(root_);
  auto b = List(other);
  // The order of a directory listing depends on how its entries were created, so only the sorted
  // names are compared.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Probe().CopyTree(root_, nullptr), EFI_INVALID_PARAMETER);
  // Closed here because TearDown closes only root_ and then expects a zero balance.
  other->Close(other);
}

// Allocation failures in the tree walks and whole-file operations leave nothing allocated.
TEST_F(VolumeFiles, AllocationFailuresLeaveNothingAllocated) {
  EFI_FILE_PROTOCOL* other = Root(volumes_[1]);
  ASSERT_NE(other, nullptr);
  // The count runs on across the calls below, so low numbers hit the read and higher ones reach
  // the write, the copy and the deletion. Their statuses do not matter here, only the balance
  // after them.
  for (uint64_t nth = 1; nth < 60; ++nth) {
    SCOPED_TRACE(nth);
    const int64_t before = PoolBalance();
    machine.FailAllocation(nth);
    void* buffer = nullptr;
    UINTN size = 0;
    // Only a successful read hands over a buffer, which the caller then has to free.
    if (!EFI_ERROR(Probe().ReadWholeFile(root_, u"eleven.bin", &buffer, &size, 0))) {
      Probe().FreePool(buffer);
    }
    (void)Probe().WriteWholeFile(root_, u"w.bin", "abc", 3);
    (void)Probe().CopyTree(root_, other);
    (void)Probe().DeleteTree(other, nullptr, ProtectedPathList, ProtectedPathCount);
    (void)Probe().IsProtectedPath(u"efi/zk", ProtectedPathList, ProtectedPathCount);
    machine.FailAllocation(0);
    EXPECT_EQ(PoolBalance(), before);
  }
  other->Close(other);
}

// The path rules that allocate run in the probe; ConvertSeparators calls no service.
class VolumePaths : public zktest::StorageProbeBoot {};

TEST_F(VolumePaths, JoinPath) {
  struct Case {
    const CHAR16* base;
    const CHAR16* name;
    const CHAR16* joined;
  } cases[] = {
      {u"efi", u"boot", u"efi/boot"}, {u"efi/", u"/boot", u"efi//boot"}, {nullptr, u"a\\b", u"a/b"},
      {u"a\\b", nullptr, u"a/b"},     {u"efi\\", u"boot", u"efi/boot"},  {u"efi", u"\\boot", u"efi/boot"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    CHAR16* joined = Probe().JoinPath(c.base, c.name);
    if (c.joined == nullptr) {
      EXPECT_EQ(joined, nullptr);
    } else {
      ASSERT_NE(joined, nullptr);
      EXPECT_EQ(std::u16string(joined), std::u16string(c.joined));
    }
    // The result belongs to the caller. The last case passes null here, which is accepted.
    Probe().FreePool(joined);
  }
  CHAR16 text[] = u"a\\b/c";
  ConvertSeparators(text, SeparatorsToBackslash);
  EXPECT_EQ(std::u16string(text), u"a\\b\\c");
  // An unknown mode leaves the text as it was, and a null text is ignored.
  ConvertSeparators(text, 7);
  EXPECT_EQ(std::u16string(text), u"a\\b\\c");
  ConvertSeparators(nullptr, 0);
  EXPECT_EQ(PoolSinceBoot(), 0);
}

TEST_F(VolumePaths, IsProtectedPath) {
  // The parents efi and efi/zk count as protected too, since deleting either would take the
  // protected directory with it. Letter case and the kind of separator make no difference.
  const CHAR16* const protectedPaths[] = {
      u"EFI\\ZK\\DEVFW\\fw.bin",
      u"efi/zk/devfw",
      u"efi/zk",
      u"efi",
      u"efi/",
      u"/efi/zk/devfw/x",
      // Spellings the file system treats as the same directory.
      u"efi//zk/devfw/x",
      u"efi/./zk/devfw/x",
      u"efi/zk/devfw./x",
      u"efi/zk/devfw /x",
      u"efi/zk/ devfw/x",
      u"efi/  zk",
      u"efi/x/../zk/devfw/y",
      u"../efi",
  };
  // Names are compared as whole components from the root down, so devfw2 and "e" do not match by
  // prefix, and the same directories below boot are ordinary.
  const CHAR16* const ordinary[] = {
      u"efi/zk/devfw2/x", u"efi/zk2", u"boot/efi/zk/devfw", u"efi/boot/bootx64.efi", u"efi/zk/devfwx", u"e", u"", u"/"};
  for (const CHAR16* p : protectedPaths) {
    EXPECT_TRUE(Probe().IsProtectedPath(p, ProtectedPathList, ProtectedPathCount))
        << std::string(p, p + std::char_traits<char16_t>::length(p));
  }
  for (const CHAR16* p : ordinary) {
    EXPECT_FALSE(Probe().IsProtectedPath(p, ProtectedPathList, ProtectedPathCount))
        << std::string(p, p + std::char_traits<char16_t>::length(p));
  }
  // A null list with a count of 1 protects nothing and must not be read.
  EXPECT_FALSE(Probe().IsProtectedPath(u"efi", nullptr, 1));
  EXPECT_FALSE(Probe().IsProtectedPath(u"efi", ProtectedPathList, 0));
  EXPECT_EQ(PoolSinceBoot(), 0);
}

// The paths a manifest may list: plain relative paths outside the protected directory. Every
// other spelling is refused, whether or not the file system would have resolved it somewhere
// harmless.
TEST_F(VolumePaths, CheckManifestPath) {
  // Dots are refused by position, not as such: a leading one as in .b and an inner one as in c.d
  // are fine.
  const CHAR16* const accepted[] = {u"efi/boot/bootx64.efi",
                                    u"EFI\\BOOT\\BOOTX64.EFI",
                                    u"setup.bin",
                                    u"a/.b/c.d",
                                    u"efi/zk/devfw2/x",
                                    u"efi/zk2/x",
                                    u"boot/efi/zk/devfw",
                                    u"~x+y"};
  // Rejected spellings are not normalized first, so even "efi/../x", which would resolve to a
  // harmless x, is refused. A component ending in a dot or space, an empty component or a colon is
  // enough. The parents of the protected directory are refused as well.
  const CHAR16* const refused[] = {
      u"",
      u"/efi/boot/x",
      u"efi//boot/x",
      u"efi/boot/",
      u"efi/./boot/x",
      u"efi/../x",
      u"..",
      u".",
      u"efi/zk/devfw./x",
      u"efi/zk/../zk/devfw/x",
      u"efi/boot. /x",
      u"efi /x",
      u" efi/x",
      u"efi/x.",
      u"C:/efi/x",
      u"fs0:\\efi\\x",
      u"\\\\?\\C:\\x",
      u"efi/a:b",
      u"EFI/ZK/DEVFW/fw.bin",
      u"efi/zk",
      u"efi",
  };
  for (const CHAR16* p : accepted) {
    EXPECT_EQ(Probe().CheckManifestPath(p), EFI_SUCCESS) << std::string(p, p + std::char_traits<char16_t>::length(p));
  }
  for (const CHAR16* p : refused) {
    EXPECT_EQ(Probe().CheckManifestPath(p), EFI_SECURITY_VIOLATION)
        << std::string(p, p + std::char_traits<char16_t>::length(p));
  }
  // Null gets the same status as a bad path, so a caller has one refusal to handle.
  EXPECT_EQ(Probe().CheckManifestPath(nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(PoolSinceBoot(), 0);
}

}  // namespace
}  // namespace zk::recovery
