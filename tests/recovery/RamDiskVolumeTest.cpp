// The recovery volume created on the emulated firmware: the 1 GiB RAM disk's bytes as the
// partition and FAT drivers see them, the refusals of AddRecoveryPartition and
// InitializeGptDisk, and real tools judging the disk after files were written through our own
// Simple File System stack.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "emulator/storage/GptReseal.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/protocol/RamDisk.h"
#include "recovery/media/GptLayout.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<uint8_t>;

// The address counts from the start of whatever io stands for, the whole disk or one partition. A
// failed read is recorded as a test failure and the buffer still comes back at full size, so
// callers can index into it.
Bytes ReadBlocks(EFI_BLOCK_IO_PROTOCOL* io, EFI_LBA lba, size_t blocks) {
  Bytes out(blocks * io->Media->BlockSize);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId, lba, out.size(), out.data()), EFI_SUCCESS);
  return out;
}

// The header is copied out of the block so that its checksum field can be zeroed for the
// calculation while the caller's bytes stay as they were read.
bool HeaderCrcValid(const Bytes& block) {
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  const UINT32 stored = h.CRC32;
  h.CRC32 = 0;
  return Crc32(&h, sizeof(h)) == stored;
}

// Adds two things to the booted machine: a way to find the RAM disk's handle, and blank disks for
// tests that need a target other than the RAM disk.
class RamDiskVolume : public zktest::StorageProbeBoot {
 protected:
  // The RAM disk itself: the Block I/O handle that is not a partition.
  EFI_HANDLE DiskHandle() {
    // The first match wins, and a blank disk is no partition either. The tests that call this
    // therefore install no blank disk.
    for (EFI_HANDLE h : Handles(gEfiBlockIoProtocolGuid)) {
      if (!Interface<EFI_BLOCK_IO_PROTOCOL>(h, gEfiBlockIoProtocolGuid)->Media->LogicalPartition) {
        return h;
      }
    }
    return nullptr;
  }
  EFI_HANDLE blankDisk(uint64_t mib, zkemu::MediaFlags flags = {}) {
    zkemu::DiskLayout layout;
    layout.name = "blank";
    layout.table = zkemu::PartitionTable::None;
    layout.flags = flags;
    Disks().AddDisk(layout);
    // A disk with no table and no volume: bytes of the requested size, all zero.
    auto store = std::make_shared<zkemu::MemoryStore>(mib << 20);
    auto device = std::make_unique<zkemu::BlockDevice>(machine, store, flags, 1, zkemu::DiskDevicePath(layout));
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(device->Install(&handle), EFI_SUCCESS);
    // The test goes on using the handle after this function returns, so the fixture takes
    // ownership of the device behind it.
    extra_.push_back(std::move(device));
    return handle;
  }
  // Keeps the blank disks' devices alive until the fixture is destroyed at the end of the test.
  std::vector<std::unique_ptr<zkemu::BlockDevice>> extra_;
};

TEST_F(RamDiskVolume, TheGibDiskHasTheWorkedLayout) {
  EFI_HANDLE partition = nullptr;
  ASSERT_EQ(Probe().CreateRecoveryVolume(&partition), EFI_SUCCESS);
  EFI_HANDLE disk = DiskHandle();
  ASSERT_NE(disk, nullptr);
  auto* io = Interface<EFI_BLOCK_IO_PROTOCOL>(disk, gEfiBlockIoProtocolGuid);
  // The addresses below are written out for this size, so another disk size ends the test here.
  ASSERT_EQ(io->Media->LastBlock, 2097151u);

  const Bytes mbr = ReadBlocks(io, 0, 1);
  // The first partition record starts at byte 446: its type is at + 4, its starting block at + 8
  // and its size at + 12.
  EXPECT_EQ(mbr[450], 0xEE);
  EXPECT_EQ(ReadLe32(&mbr[454]), 1u);
  EXPECT_EQ(ReadLe32(&mbr[458]), 2097151u);

  const Bytes primary = ReadBlocks(io, 1, 1);
  const Bytes backup = ReadBlocks(io, 2097151, 1);
  EFI_PARTITION_TABLE_HEADER p, b;
  std::memcpy(&p, primary.data(), sizeof(p));
  std::memcpy(&b, backup.data(), sizeof(b));
  EXPECT_TRUE(HeaderCrcValid(primary));
  EXPECT_TRUE(HeaderCrcValid(backup));
  EXPECT_EQ(p.FirstUsableLBA, 35u);
  EXPECT_EQ(p.LastUsableLBA, 2097118u);
  EXPECT_EQ(b.MyLBA, 2097151u);
  EXPECT_EQ(b.AlternateLBA, 1u);
  EXPECT_EQ(b.PartitionEntryLBA, 2097119u);
  const Bytes entries = ReadBlocks(io, 2, 32);
  // The backup array fills blocks 2,097,119 to 2,097,150, right before the backup header, and must
  // equal the primary array byte for byte.
  EXPECT_EQ(ReadBlocks(io, 2097119, 32), entries);
  // The checksum covers all 32 blocks, unused entries included.
  EXPECT_EQ(Crc32(entries.data(), entries.size()), p.PartitionEntryArrayCRC32);
  EFI_PARTITION_ENTRY e;
  std::memcpy(&e, entries.data(), sizeof(e));
  EXPECT_TRUE(e.PartitionTypeGUID == gEfiPartTypeSystemPartGuid);
  EXPECT_TRUE(e.UniquePartitionGUID == RecoveryPartitionGuid);
  EXPECT_EQ(e.StartingLBA, 35u);
  EXPECT_EQ(e.EndingLBA, 2097118u);

  // The partition as the partition driver exposes it.
  auto* part = Interface<EFI_BLOCK_IO_PROTOCOL>(partition, gEfiBlockIoProtocolGuid);
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(part->Media->LogicalPartition);
  // The partition driver numbers blocks from the partition's start: 2,097,118 - 35 + 1 =
  // 2,097,084. Reads through part below use these relative addresses.
  EXPECT_EQ(part->Media->LastBlock + 1, 2097084u);
  const Bytes boot = ReadBlocks(part, 0, 1);
  // Sector 6 holds the backup boot sector, as the boot sector's own field at offset 50 says.
  EXPECT_EQ(ReadBlocks(part, 6, 1), boot);
  EXPECT_EQ(boot[13], 8);
  EXPECT_EQ(ReadLe32(&boot[36]), 2045u);
  EXPECT_EQ(ReadLe32(&boot[67]), 0x12071990u);
  EXPECT_EQ(std::memcmp(&boot[71], "NO NAME    ", 11), 0);
  const Bytes info = ReadBlocks(part, 1, 1);
  EXPECT_EQ(std::memcmp(info.data(), "RRaA", 4), 0);
  EXPECT_EQ(std::memcmp(&info[484], "rrAa", 4), 0);
  EXPECT_EQ(ReadLe32(&info[488]), 261619u);  // 261,620 data clusters, one taken by the root
  EXPECT_EQ(ReadLe32(&info[492]), 2u);
  // The sector behind the backup boot sector stays zero: the information sector at 1 has no copy
  // there.
  EXPECT_EQ(ReadBlocks(part, 7, 1), Bytes(512, 0));
  const Bytes fat1 = ReadBlocks(part, 32, 1);
  // The first FAT follows the 32 reserved sectors and the second starts 2045 sectors later, at
  // sector 2077.
  const Bytes fat2 = ReadBlocks(part, 32 + 2045, 1);
  const Bytes head = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(fat1.begin(), fat1.begin() + 16), head);
  EXPECT_EQ(fat2, fat1);

  // The FAT driver bound to it: an empty, writable volume without a label.
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(Probe().FindRecoveryPartition(&found), EFI_SUCCESS);
  EXPECT_EQ(found, partition);
  EFI_FILE_PROTOCOL* root = Root(partition);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(List(root).empty());
  // The buffer is read as a structure with 64-bit fields, hence the alignment. The structure ends
  // in a label of variable length, so the buffer is larger than its fixed part.
  alignas(8) uint8_t fsInfo[128];
  UINTN size = sizeof(fsInfo);
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, fsInfo), EFI_SUCCESS);
  const auto* fsi = reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(fsInfo);
  EXPECT_EQ(fsi->ReadOnly, FALSE);
  // The free cluster count of the information sector times the cluster size, 8 * 512 = 4096 bytes.
  EXPECT_EQ(fsi->FreeSpace, 261619ull * 4096);
  EXPECT_EQ(fsi->VolumeLabel[0], 0);
  root->Close(root);
}

TEST_F(RamDiskVolume, AddRecoveryPartitionRefusesWhatItCannotExtend) {
  struct Case {
    const char* what;
    size_t offset;  // byte of the disk to change after InitializeGptDisk
    uint8_t value;
    EFI_STATUS expected;
  } cases[] = {
      {"fresh GPT", 0, 0, EFI_SUCCESS},
      {"partition type 0x07 in the MBR", 450, 0x07, EFI_INVALID_PARAMETER},
      {"starting LBA 2 in the MBR", 454, 0x02, EFI_INVALID_PARAMETER},
      {"no 55 AA", 510, 0x00, EFI_INVALID_PARAMETER},
      {"boot indicator set", 446, 0x80, EFI_INVALID_PARAMETER},
      {"GPT signature broken", 512, 'X', EFI_INVALID_PARAMETER},
      {"revision changed", 512 + 10, 0x02, EFI_INVALID_PARAMETER},
      {"AlternateLBA not the last block", 512 + 32, 0x00, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own disk, so no change carries over into the next one.
    EFI_HANDLE disk = blankDisk(32);
    ASSERT_EQ(Probe().InitializeGptDisk(disk), EFI_SUCCESS);
    // Offset 0 marks the case without a change. The offsets from 512 on lie in the primary header:
    // 512 + 10 turns revision 0x00010000 into 0x00020000, and 512 + 32 is the low byte of
    // AlternateLBA, which turns 65,535 into 65,280 on this 32 MiB disk.
    if (c.offset != 0) {
      auto* dio = Interface<EFI_DISK_IO_PROTOCOL>(disk, gEfiDiskIoProtocolGuid);
      // Disk I/O writes at a byte offset, so one byte can change without rewriting its block.
      ASSERT_EQ(dio->WriteDisk(dio, 1, c.offset, 1, &c.value), EFI_SUCCESS);
      // A changed header field is refused for itself, not for the checksum it no longer matches.
      auto* bio = Interface<EFI_BLOCK_IO_PROTOCOL>(disk, gEfiBlockIoProtocolGuid);
      zkemu::RangeStore store(bio, 0, (bio->Media->LastBlock + 1) * bio->Media->BlockSize);
      zkemu::ResealGptHeader(store, 1);
    }
    EFI_HANDLE partition = nullptr;
    EXPECT_EQ(Probe().AddRecoveryPartition(disk, &partition), c.expected);
    if (c.expected == EFI_SUCCESS) {
      // A second time the recovery partition is already there.
      EXPECT_EQ(Probe().AddRecoveryPartition(disk, nullptr), EFI_INVALID_PARAMETER);
      // The partition has 65,502 - 35 + 1 = 65,468 sectors, and FAT32 starts at 66,601.
      EXPECT_EQ(Probe().FormatFat32Volume(partition), EFI_UNSUPPORTED) << "32 MiB is too small for FAT32";
    }
  }
}

// Every allocation of partitioning and formatting may fail: the failure comes back as a status
// and nothing stays allocated.
TEST_F(RamDiskVolume, EveryAllocationFailureIsReported) {
  bool succeeded = false;
  uint64_t nth = 1;
  // Run n makes allocation n fail, until a run gets through with no failure left to hit. The limit
  // of 200 ends the loop if that does not happen, and the check of succeeded then fails.
  for (; nth < 200 && !succeeded; ++nth) {
    SCOPED_TRACE(nth);
    // 64 MiB is large enough for FAT32, so formatting can succeed. The disk is made before the
    // balance is taken and the failure is set, which keeps its own allocations out of both.
    EFI_HANDLE disk = blankDisk(64);
    const int64_t before = PoolBalance();
    machine.FailAllocation(nth);
    EFI_HANDLE partition = nullptr;
    EFI_STATUS status = Probe().InitializeGptDisk(disk);
    // Each step needs the result of the one before, so the first failure skips the rest and its
    // status is the one judged.
    if (!EFI_ERROR(status)) {
      status = Probe().AddRecoveryPartition(disk, &partition);
    }
    if (!EFI_ERROR(status)) {
      status = Probe().FormatFat32Volume(partition);
    }
    // Allocations are counted from 1, so 0 selects none and the checks and the next disk are not
    // disturbed.
    machine.FailAllocation(0);
    EXPECT_EQ(PoolBalance(), before);
    succeeded = status == EFI_SUCCESS;
    if (!succeeded) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    }
  }
  EXPECT_TRUE(succeeded);
  // nth is raised once more after the successful run. With three allocations, run 4 succeeds and
  // nth ends at 5. A step that hid a failed allocation could end the loop too early, which this
  // bound helps to notice.
  EXPECT_GT(nth, 4u) << "the steps allocate at least three buffers";
}

// Another disk that carries a copy of the recovery partition (same unique GUID) is left alone:
// the partition handed back, and formatted, is the RAM disk's own.
TEST_F(RamDiskVolume, ACopyOfTheRecoveryPartitionElsewhereIsNeverFormatted) {
  // The copy exists before the RAM disk does, so a search by GUID alone could come upon it first.
  EFI_HANDLE other = blankDisk(64);
  ASSERT_EQ(Probe().InitializeGptDisk(other), EFI_SUCCESS);
  EFI_HANDLE copy = nullptr;
  ASSERT_EQ(Probe().AddRecoveryPartition(other, &copy), EFI_SUCCESS);
  auto* io = Interface<EFI_BLOCK_IO_PROTOCOL>(copy, gEfiBlockIoProtocolGuid);
  ASSERT_NE(io, nullptr);
  // Eight blocks cover sectors 0, 1 and 6, which formatting writes. Had the copy been formatted,
  // the pattern would be gone.
  Bytes data(8 * 512, 0x5A);
  ASSERT_EQ(io->WriteBlocks(io, io->Media->MediaId, 0, data.size(), data.data()), EFI_SUCCESS);

  EFI_HANDLE partition = nullptr;
  ASSERT_EQ(Probe().CreateRecoveryVolume(&partition), EFI_SUCCESS);
  EXPECT_NE(partition, copy);
  auto* made = Interface<EFI_BLOCK_IO_PROTOCOL>(partition, gEfiBlockIoProtocolGuid);
  ASSERT_NE(made, nullptr);
  // The size tells the two apart: the copy on the 64 MiB disk has 131,004 blocks.
  EXPECT_EQ(made->Media->LastBlock + 1, 2097084u);
  EXPECT_EQ(ReadBlocks(io, 0, 8), data);
}

TEST_F(RamDiskVolume, InitializeGptDiskRefusesMediaItMustNotWrite) {
  zkemu::MediaFlags readOnly;
  readOnly.readOnly = true;
  zkemu::MediaFlags absent;
  absent.present = false;
  zkemu::MediaFlags partition;
  partition.logicalPartition = true;
  // Each set of flags has a single flag changed, and 8 MiB is ample for a partition table, so that
  // flag alone explains the refusal.
  for (const zkemu::MediaFlags& flags : {readOnly, absent, partition}) {
    EFI_HANDLE disk = blankDisk(8, flags);
    EXPECT_EQ(Probe().InitializeGptDisk(disk), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Probe().CreateRecoveryVolume(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RamDiskVolume, NoRamDiskServiceIsReportedAsItsLocateStatus) {
  // Removing a protocol takes the handle, the GUID and the installed interface pointer. at(0)
  // throws if the service was not there to begin with, so the test cannot pass by accident.
  machine.UninstallProtocol(Handles(gEfiRamDiskProtocolGuid).at(0), gEfiRamDiskProtocolGuid,
                            Interface<void>(Handles(gEfiRamDiskProtocolGuid).at(0), gEfiRamDiskProtocolGuid));
  EFI_HANDLE partition = nullptr;
  EXPECT_EQ(Probe().CreateRecoveryVolume(&partition), EFI_NOT_FOUND);
}

// Files written through the volume operations, then the disk judged by sgdisk, fsck.fat and
// mtools, which must read every file back unchanged.
TEST_F(RamDiskVolume, RealToolsAcceptTheVolumeWithFiles) {
  EFI_HANDLE partition = nullptr;
  ASSERT_EQ(Probe().CreateRecoveryVolume(&partition), EFI_SUCCESS);
  struct File {
    std::u16string path;
    std::string mtoolsPath;
    Bytes data;
  };
  // The sizes cover an empty file, one smaller than a cluster, and 3 * 4096 + 1 bytes, which puts
  // a single byte into a fourth cluster. The names include subdirectories, a space and one far
  // beyond the 8.3 form.
  std::vector<File> files = {
      {u"recovery.mft", "recovery.mft", Bytes(300, 'm')},
      {u"efi\\boot\\bootx64.efi", "efi/boot/bootx64.efi", Bytes(200000, 0)},
      {u"efi\\zk\\devfw\\Firmware Image.bin", "efi/zk/devfw/Firmware Image.bin", Bytes(5000, 0)},
      {u"sources\\a-rather-long-file-name-for-the-vfat-entries.wim",
       "sources/a-rather-long-file-name-for-the-vfat-entries.wim", Bytes(3 * 4096 + 1, 0)},
      {u"empty.txt", "empty.txt", {}},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // The value depends on the file and on the position, so mixed-up files or clusters show. The
    // shifted term breaks the repeat after 256 bytes: in the first file byte 0 is 0 and byte 256
    // is 1.
    for (size_t k = 0; k < files[i].data.size(); ++k) {
      files[i].data[k] = static_cast<uint8_t>((k * 31 + i * 7) ^ (k >> 8));
    }
  }
  EFI_FILE_PROTOCOL* root = Root(partition);
  ASSERT_NE(root, nullptr);
  for (const File& f : files) {
    // The directories on the path have to exist before the file is written. A path without any,
    // such as recovery.mft, must succeed here too.
    ASSERT_EQ(Probe().CreatePathDirectories(f.path.c_str(), root), EFI_SUCCESS);
    ASSERT_EQ(Probe().WriteWholeFile(root, f.path.c_str(), f.data.data(), f.data.size()), EFI_SUCCESS);
  }
  root->Close(root);

  const std::string image = zktest::TempPath("recovery-disk.img");
  WriteImage(DiskHandle(), image);
  std::string out;
  EXPECT_EQ(zktest::RunTool("sgdisk -v " + image, &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

  const std::string volume = image + ".part";
  // fsck.fat expects the volume at byte 0 of its file, so it gets the partition alone, while
  // sgdisk above needs the whole disk.
  WriteImage(partition, volume);
  EXPECT_EQ(zktest::RunTool("fsck.fat -n " + volume, &out), 0) << out;

  // mtools takes a byte offset after @@: the partition starts at 35 * 512 = 17,920.
  const std::string at = " -i " + image + "@@" + std::to_string(35 * 512) + " ";
  std::string listing;
  EXPECT_EQ(zktest::RunTool("MTOOLS_SKIP_CHECK=1 mdir -/ -b" + at + "::", &listing), 0) << listing;
  for (const File& f : files) {
    // The line break in the search text makes the name match up to its end, not just as the
    // beginning of a longer one.
    EXPECT_NE(listing.find("::/" + f.mtoolsPath + "\n"), std::string::npos) << f.mtoolsPath << "\n" << listing;
    const std::string copy = image + ".copy";
    std::filesystem::remove(copy);
    ASSERT_EQ(zktest::RunTool("MTOOLS_SKIP_CHECK=1 mcopy -n" + at + "\"::/" + f.mtoolsPath + "\" " + copy, &out), 0)
        << out;
    zkemu::FileStore back(copy, false);
    Bytes data(back.size());
    // An empty vector may have no buffer to pass, so the empty file is compared without a read.
    if (!data.empty()) {
      ASSERT_EQ(back.Read(0, data.data(), data.size()), EFI_SUCCESS);
    }
    EXPECT_EQ(data, f.data) << f.mtoolsPath;
    std::filesystem::remove(copy);
  }
  std::filesystem::remove(image);
  std::filesystem::remove(volume);
}

}  // namespace
}  // namespace zk::recovery
