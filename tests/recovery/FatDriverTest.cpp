// The emulated FAT driver against volumes made by real tools (mkfs.fat and mcopy), its
// refusal of damaged structures, and volumes it wrote judged by fsck.fat.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  }
  return b;
}

struct ToolFile {
  std::string path;  // '/'-separated
  Bytes data;
};

// An image made by mkfs.fat -n LZ_AED with the files copied in by mcopy.
std::string MakeToolImage(const std::string& name, int fatBits, uint32_t kib, const std::vector<ToolFile>& files) {
  const std::string image = zktest::TempPath(name);
  std::filesystem::remove(image);
  std::string out;
  EXPECT_EQ(zktest::RunTool(
                "mkfs.fat -C -F " + std::to_string(fatBits) + " -n LZ_AED " + image + " " + std::to_string(kib), &out),
            0)
      << out;
  for (const ToolFile& f : files) {
    const std::string host = image + ".src";
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    EXPECT_EQ(
        zktest::RunTool("MTOOLS_SKIP_CHECK=1 mcopy -s -D o -i " + image + " " + host + " \"::/" + f.path + "\"", &out),
        0)
        << out;
    std::filesystem::remove(host);
  }
  return image;
}

class FatDriver : public zktest::StorageServices {
 protected:
  // Adds the image as a whole-disk volume and starts the machine.
  void Start(const std::string& image) {
    zkemu::DiskLayout layout;
    layout.table = zkemu::PartitionTable::None;
    layout.imageFile = image;
    Disks().AddDisk(layout);
    zktest::StorageServices::SetUp();
  }
  void SetUp() override {}
  void TearDown() override {
    zktest::StorageServices::TearDown();
    for (const std::string& f : cleanup_) {
      std::filesystem::remove(f);
    }
  }
  std::u16string Label(EFI_FILE_PROTOCOL* root) {
    alignas(8) uint8_t buffer[256];
    UINTN size = sizeof(buffer);
    EXPECT_EQ(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, buffer), EFI_SUCCESS);
    return std::u16string(reinterpret_cast<CHAR16*>(buffer));
  }
  std::vector<std::string> cleanup_;
};

std::u16string Backslashed(const std::string& path) {
  std::u16string out;
  for (char c : path) {
    out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  }
  return out;
}

class ToolMadeVolume : public FatDriver, public ::testing::WithParamInterface<int> {};

TEST_P(ToolMadeVolume, EveryFileReadsBackWithTheLabel) {
  const int bits = GetParam();
  const std::vector<ToolFile> files = {
      {"recovery.mft", Pattern(700, 1)},
      {"recovery.sig", Pattern(256, 2)},
      {"efi/boot/bootx64.efi", Pattern(70000, 3)},
      {"Sources/Mixed Case Name With Spaces.dat", Pattern(4097, 4)},
      {"empty", {}},
  };
  // mcopy makes the directories it is given when they exist; make them first.
  const std::string image = MakeToolImage("tool.img", bits, bits == 32 ? 70000 : bits == 16 ? 20000 : 2000, {});
  cleanup_.push_back(image);
  for (const char* dir : {"efi", "efi/boot", "Sources"}) {
    ASSERT_EQ(zktest::RunTool("MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::/" + dir), 0);
  }
  for (const ToolFile& f : files) {
    const std::string host = image + ".src";
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    ASSERT_EQ(zktest::RunTool("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + host + " \"::/" + f.path + "\""), 0);
    std::filesystem::remove(host);
  }
  Start(image);
  const auto volumes = Handles(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(volumes.size(), 1u);
  EFI_FILE_PROTOCOL* root = Root(volumes[0]);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Label(root), u"LZ_AED");
  for (const ToolFile& f : files) {
    EXPECT_EQ(ReadFile(root, Backslashed(f.path)), f.data) << f.path;
  }
  // Names compare without regard to case, as on any FAT volume.
  EXPECT_EQ(ReadFile(root, u"EFI\\BOOT\\BOOTX64.EFI"), files[2].data);
  EXPECT_EQ(List(root, u"sources"), std::vector<std::u16string>{u"Mixed Case Name With Spaces.dat"});
  root->Close(root);
}

INSTANTIATE_TEST_SUITE_P(FatTypes, ToolMadeVolume, ::testing::Values(12, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "Fat" + std::to_string(info.param); });

// A valid FAT16 volume with one change: the driver refuses to mount it (or, for damage found
// only when a file is read, fails that read) without crashing or writing.
struct Damage {
  const char* name;
  size_t offset;  // into the image; SIZE_MAX: into the file's first FAT entry
  std::vector<uint8_t> bytes;
  bool mounts;
};

std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }

class DamagedVolume : public FatDriver, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedVolume, IsRefusedWithAnError) {
  const Damage& d = GetParam();
  const std::string image = MakeToolImage("damaged.img", 16, 20000, {{"file.bin", Pattern(10000, 5)}});
  cleanup_.push_back(image);
  {
    zkemu::FileStore store(image, true);
    uint8_t boot[512];
    ASSERT_EQ(store.Read(0, boot, sizeof(boot)), EFI_SUCCESS);
    size_t offset = d.offset;
    if (offset == SIZE_MAX) {
      // The file's first cluster is the first data cluster, 2: its FAT16 entry.
      offset = static_cast<size_t>(boot[14] | (boot[15] << 8)) * 512 + 2 * 2;
    }
    ASSERT_EQ(store.Write(offset, d.bytes.data(), d.bytes.size()), EFI_SUCCESS);
  }
  const Bytes before = [&] {
    zkemu::FileStore store(image, false);
    Bytes all(store.size());
    store.Read(0, all.data(), all.size());
    return all;
  }();
  Start(image);
  const auto volumes = Handles(gEfiSimpleFileSystemProtocolGuid);
  if (!d.mounts) {
    EXPECT_TRUE(volumes.empty());
    return;
  }
  ASSERT_EQ(volumes.size(), 1u);
  EFI_FILE_PROTOCOL* root = Root(volumes[0]);
  EFI_FILE_PROTOCOL* file = nullptr;
  ASSERT_EQ(root->Open(root, &file, u"file.bin", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  Bytes buffer(10000);
  UINTN size = buffer.size();
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_VOLUME_CORRUPTED);
  file->Close(file);
  root->Close(root);
  zkemu::FileStore store(image, false);
  Bytes after(store.size());
  store.Read(0, after.data(), after.size());
  EXPECT_TRUE(after == before) << "a read-only walk wrote to the volume";
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedVolume,
                         ::testing::Values(Damage{"NoBootSignature", 510, {0x00}, false},
                                           Damage{"BytesPerSector300", 11, {0x2C, 0x01}, false},
                                           Damage{"ZeroReservedSectors", 14, {0, 0}, false},
                                           Damage{"ZeroFatSize", 22, {0, 0}, false},
                                           Damage{"TotalSectorsBeyondTheMedium", 19, {0xFF, 0xFF}, false},
                                           Damage{"FatTooSmallForTheClusters", 22, {1, 0}, false},
                                           Damage{"ChainIntoItself", SIZE_MAX, {0x02, 0x00}, true},
                                           Damage{"ChainOutOfRange", SIZE_MAX, {0xF0, 0xFF}, true},
                                           Damage{"ChainEndsEarly", SIZE_MAX, {0xFF, 0xFF}, true}),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Volumes written by our driver (FAT12 and FAT16 here; FAT32 with the recovery volume) pass
// fsck.fat.
TEST_F(FatDriver, WhatItWritesPassesFsck) {
  for (int bits : {12, 16}) {
    SCOPED_TRACE(bits);
    const std::string image =
        MakeToolImage("written" + std::to_string(bits) + ".img", bits, bits == 16 ? 20000 : 2000, {});
    cleanup_.push_back(image);
  }
  zkemu::DiskLayout a;
  a.table = zkemu::PartitionTable::None;
  a.imageFile = cleanup_[0];
  zkemu::DiskLayout b = a;
  b.imageFile = cleanup_[1];
  b.pciPath = {{0x1D, 0}};
  Disks().AddDisk(a);
  Disks().AddDisk(b);
  zktest::StorageServices::SetUp();
  for (EFI_HANDLE volume : Handles(gEfiSimpleFileSystemProtocolGuid)) {
    EFI_FILE_PROTOCOL* root = Root(volume);
    EFI_FILE_PROTOCOL* dir = nullptr;
    ASSERT_EQ(root->Open(root, &dir, u"a long directory name",
                         (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE), EFI_FILE_DIRECTORY),
              EFI_SUCCESS);
    for (int i = 0; i < 40; ++i) {  // enough entries to grow the directory past a cluster
      const std::u16string name = u"file number " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + i / 26)) + u".txt";
      EFI_FILE_PROTOCOL* f = nullptr;
      ASSERT_EQ(dir->Open(dir, &f, name.c_str(), (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE), 0),
                EFI_SUCCESS);
      const Bytes data = Pattern(100 + i * 300, i);
      UINTN size = data.size();
      ASSERT_EQ(f->Write(f, &size, data.data()), EFI_SUCCESS);
      if (i % 3 == 0) {
        ASSERT_EQ(f->Delete(f), EFI_SUCCESS);
      } else {
        f->Close(f);
      }
    }
    dir->Close(dir);
    root->Close(root);
  }
  zktest::StorageServices::TearDown();
  for (const std::string& image : cleanup_) {
    std::string out;
    EXPECT_EQ(zktest::RunTool("fsck.fat -n " + image, &out), 0) << out;
    EXPECT_EQ(zktest::RunTool("MTOOLS_SKIP_CHECK=1 mdir -i " + image + " \"::/a long directory name\"", &out), 0)
        << out;
    EXPECT_NE(out.find("file number Cb.txt"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zk::recovery

namespace zk::recovery {
namespace {

// The File protocol's own rules on a fresh volume: positions, information, resizing, deleting a
// directory that is not empty, and a handle used after Close.
TEST_F(FatDriver, FileProtocolRules) {
  zkemu::DiskLayout layout;
  layout.table = zkemu::PartitionTable::Mbr;
  layout.volumes.push_back({"RULES", 20ull << 20, 16, false, {{"dir/inner.txt", {1, 2, 3}}}});
  Disks().AddDisk(layout);
  zktest::StorageServices::SetUp();
  const auto volumes = Handles(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(volumes.size(), 1u);
  EFI_FILE_PROTOCOL* root = Root(volumes[0]);
  constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  EFI_FILE_PROTOCOL* file = nullptr;
  ASSERT_EQ(root->Open(root, &file, u"data.bin", kCreate, 0), EFI_SUCCESS);
  const Bytes data = Pattern(5000, 9);
  UINTN size = data.size();
  ASSERT_EQ(file->Write(file, &size, data.data()), EFI_SUCCESS);
  UINT64 position = 0;
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 5000u);
  EXPECT_EQ(file->SetPosition(file, EFI_FILE_POSITION_END), EFI_SUCCESS);
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 5000u);
  // Writing past the end leaves a gap that reads as zeros.
  ASSERT_EQ(file->SetPosition(file, 6000), EFI_SUCCESS);
  size = 1;
  ASSERT_EQ(file->Write(file, &size, "z"), EFI_SUCCESS);

  alignas(8) uint8_t infoBuffer[256];
  size = 10;
  EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, infoBuffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"data.bin"));
  ASSERT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, infoBuffer), EFI_SUCCESS);
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(infoBuffer);
  EXPECT_EQ(info->FileSize, 6001u);
  EXPECT_EQ(std::u16string(info->FileName), u"data.bin");
  info->FileSize = 100;  // cut the file
  ASSERT_EQ(file->SetInfo(file, &gEfiFileInfoGuid, info->Size, info), EFI_SUCCESS);
  file->Close(file);
  Bytes expected(data.begin(), data.begin() + 100);
  EXPECT_EQ(ReadFile(root, u"data.bin"), expected);
  ASSERT_EQ(root->Open(root, &file, u"data.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_SUCCESS);
  info->FileSize = 7000;
  ASSERT_EQ(file->SetInfo(file, &gEfiFileInfoGuid, info->Size, info), EFI_SUCCESS);
  file->Close(file);
  const auto grown = ReadFile(root, u"data.bin");
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size(), 7000u);
  EXPECT_EQ(Bytes(grown->begin() + 100, grown->end()), Bytes(6900, 0));

  // A part is looked up and created without leading spaces and trailing spaces and dots.
  for (const CHAR16* same : {u"dir.", u" dir", u"dir . ", u".\\dir\\."}) {
    ASSERT_EQ(root->Open(root, &file, same, kCreate, EFI_FILE_DIRECTORY), EFI_SUCCESS);
    size = sizeof(infoBuffer);
    EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, infoBuffer), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(info->FileName), u"dir");
    file->Close(file);
  }
  ASSERT_EQ(root->Open(root, &file, u"dir\\inner.txt..", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  file->Close(file);
  ASSERT_EQ(root->Open(root, &file, u"made. .", kCreate, 0), EFI_SUCCESS);
  file->Close(file);
  EXPECT_EQ(ReadFile(root, u"made"), Bytes{});
  EXPECT_EQ(root->Open(root, &file, u"dir\\ . ", kCreate, 0), EFI_INVALID_PARAMETER);
  // A long name is found by its short name too, and creating under that name opens it.
  ASSERT_EQ(root->Open(root, &file, u"a rather long name.text", kCreate, 0), EFI_SUCCESS);
  size = 3;
  ASSERT_EQ(file->Write(file, &size, "abc"), EFI_SUCCESS);
  file->Close(file);
  EXPECT_EQ(ReadFile(root, u"ARATHE~1.TEX"), (Bytes{'a', 'b', 'c'}));
  ASSERT_EQ(root->Open(root, &file, u"arathe~1.tex", kCreate, 0), EFI_SUCCESS);
  size = sizeof(infoBuffer);
  EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &size, infoBuffer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(info->FileName), u"a rather long name.text");
  file->Close(file);
  EXPECT_EQ(ReadFile(root, u"ARATHE~1.T"), std::nullopt);
  // A name that differs from 8.3 form only in case keeps its short name, without a tail.
  for (const CHAR16* name : {u"lower.txt", u"Mixed.Txt"}) {
    ASSERT_EQ(root->Open(root, &file, name, kCreate, 0), EFI_SUCCESS);
    file->Close(file);
  }
  EXPECT_EQ(ReadFile(root, u"lower~1.txt"), std::nullopt);
  EXPECT_EQ(ReadFile(root, u"MIXED~1.TXT"), std::nullopt);
  const auto names = List(root);
  EXPECT_NE(std::find(names.begin(), names.end(), u"lower.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"Mixed.Txt"), names.end());

  // Names with '/' are not this file system's; a directory in use cannot be deleted.
  EXPECT_EQ(root->Open(root, &file, u"dir/inner.txt", EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(root->Open(root, &file, u"dir", kCreate, 0), EFI_SUCCESS);
  EXPECT_EQ(file->Delete(file), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(ReadFile(root, u"dir\\inner.txt"), (Bytes{1, 2, 3}));
  EXPECT_EQ(root->Open(root, &file, u"dir\\inner.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  size = 1;
  EXPECT_EQ(file->Write(file, &size, "x"), EFI_ACCESS_DENIED);
  EXPECT_EQ(file->Delete(file), EFI_WARN_DELETE_FAILURE);  // opened for reading only

  // The handle is gone after Close or Delete: using it is a fault.
  ExpectFault("file handle used after Close");
  size = 1;
  EXPECT_EQ(file->Read(file, &size, infoBuffer), EFI_INVALID_PARAMETER);
  root->Close(root);
}

}  // namespace
}  // namespace zk::recovery
