// Damaged volumes as an "LZ_AED" stick or the embedded device may bring them, which the FAT
// driver passes through as firmware does: a directory that contains itself (its first cluster
// is its parent's) and a file whose entry claims 4 GiB. The volume routines refuse them with a
// status, touch nothing outside their walk, and the machine sees no fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "emulator/storage/DiskBuilder.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class HostileVolume : public zktest::StorageProbeBoot {
 protected:
  void SetUp() override {
    image_ = zktest::TempPath("hostile.img");
    zkemu::DiskLayout damaged;
    damaged.name = "damaged";
    damaged.table = zkemu::PartitionTable::None;
    zkemu::VolumeLayout volume;
    volume.label = "LZ_AED";
    volume.sizeBytes = 8ull << 20;
    volume.files = {{"keep.txt", Text("keep")},
                    {"loop/g", Text("g")},
                    {"loop/sub/f", Text("f")},
                    {"big.bin", Bytes(60, 0x42)}};
    damaged.volumes = {volume};
    {
      std::shared_ptr<zkemu::ByteStore> built = zkemu::BuildDisk(damaged);
      ASSERT_EQ(zkemu::MakeDirectoryCycle(*built, "loop/sub"), EFI_SUCCESS);
      ASSERT_EQ(zkemu::SetClaimedFileSize(*built, "big.bin", 0xFFFFFFFFu), EFI_SUCCESS);
      Bytes bytes(built->size());
      ASSERT_EQ(built->Read(0, bytes.data(), bytes.size()), EFI_SUCCESS);
      zkemu::FileStore file(image_, true, bytes.size());
      ASSERT_EQ(file.Write(0, bytes.data(), bytes.size()), EFI_SUCCESS);
    }
    damaged.volumes.clear();
    damaged.imageFile = image_;
    Disks().AddDisk(damaged);

    zkemu::DiskLayout clean;
    clean.name = "clean";
    clean.pciPath = {{0x1D, 0}};
    zkemu::VolumeLayout empty;
    empty.sizeBytes = 8ull << 20;
    clean.volumes = {empty};
    Disks().AddDisk(clean);
    ASSERT_NO_FATAL_FAILURE(zktest::StorageProbeBoot::SetUp());

    for (EFI_HANDLE h : Handles(gEfiSimpleFileSystemProtocolGuid)) {
      EFI_FILE_PROTOCOL* root = Root(h);
      (List(root).empty() ? other_ : root_) = root;
    }
    ASSERT_NE(root_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    for (EFI_FILE_PROTOCOL* root : {root_, other_}) {
      if (root != nullptr) {
        root->Close(root);
      }
    }
    EXPECT_EQ(PoolSinceBoot(), 0);
    zktest::StorageProbeBoot::TearDown();
    std::filesystem::remove(image_);
  }

  std::string image_;
  EFI_FILE_PROTOCOL* root_ = nullptr;
  EFI_FILE_PROTOCOL* other_ = nullptr;
};

TEST_F(HostileVolume, ASizeTheVolumeCannotHoldIsRefused) {
  struct Case {
    UINTN maxSize;
    EFI_STATUS status;
  } cases[] = {{0, EFI_VOLUME_CORRUPTED}, {1u << 20, EFI_LOAD_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize);
    void* buffer = nullptr;
    UINTN size = 0;
    const int64_t held =
        PoolDelta([&] { EXPECT_EQ(Probe().ReadWholeFile(root_, u"big.bin", &buffer, &size, c.maxSize), c.status); });
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(held, 0);
  }
  // The sound files of the same volume still read.
  void* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(Probe().ReadWholeFile(root_, u"keep.txt", &buffer, &size, 0), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size), Text("keep"));
  Probe().FreePool(buffer);
}

TEST_F(HostileVolume, CopyTreeStopsAtADirectoryThatContainsItself) {
  EXPECT_EQ(Probe().CopyTree(root_, other_), EFI_VOLUME_CORRUPTED);
  // The source is as it was; the copy went no deeper than the bound.
  EXPECT_EQ(ReadFile(root_, u"keep.txt"), Text("keep"));
  EXPECT_EQ(ReadFile(root_, u"loop\\g"), Text("g"));
  std::u16string deepest = u"loop";
  size_t levels = 1;
  while (!List(other_, deepest + u"\\sub").empty() || ReadFile(other_, deepest + u"\\sub\\g")) {
    deepest += u"\\sub";
    ++levels;
  }
  EXPECT_LE(levels, 64u);
  EXPECT_GE(levels, 2u) << "the sound part of the tree was copied";
  EXPECT_TRUE(TakeFaults().empty());
}

TEST_F(HostileVolume, DeleteTreeStopsAtADirectoryThatContainsItself) {
  EFI_FILE_PROTOCOL* loop = nullptr;
  ASSERT_EQ(root_->Open(root_, &loop, u"loop", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_SUCCESS);
  EXPECT_EQ(Probe().DeleteTree(loop, u"loop", nullptr, 0), EFI_VOLUME_CORRUPTED);
  loop->Close(loop);
  // Nothing outside the walk was touched, and the damaged directory (whose clusters are its
  // parent's) was not deleted.
  EXPECT_EQ(ReadFile(root_, u"keep.txt"), Text("keep"));
  auto names = List(root_);
  EXPECT_NE(std::find(names.begin(), names.end(), u"loop"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"big.bin"), names.end());
  EXPECT_EQ(List(root_, u"loop"), std::vector<std::u16string>{u"sub"});
  EXPECT_EQ(Probe().DeleteTree(root_, nullptr, nullptr, 0), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(TakeFaults().empty());
}

}  // namespace
}  // namespace zk::recovery
