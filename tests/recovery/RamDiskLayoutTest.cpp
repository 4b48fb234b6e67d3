// The recovery disk's partition table and FAT32 records, checked field by field against the
// 1 GiB RAM disk's worked numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recovery/media/Fat32Layout.h"
#include "recovery/media/GptLayout.h"

namespace zk::recovery {
namespace {

// Block addresses start at 0, so the last one is the block count less one: 1,073,741,824 / 512 =
// 2,097,152 blocks. The functions tested below take this last address, not the count.
constexpr EFI_LBA kLastBlock = 0x40000000 / 512 - 1;  // 2,097,151

TEST(RamDiskLayout, GptGeometryOfTheGibDisk) {
  GptGeometry g{};
  ASSERT_EQ(ComputeGptGeometry(512, kLastBlock, &g), EFI_SUCCESS);
  // The entry array takes 32 blocks of 512 bytes or 4 of 4096. The first usable block leaves one
  // spare block behind it: 2 + 32 + 1 = 35, and 2 + 4 + 1 = 7. The last one is 2,097,151 - 32 - 1
  // = 2,097,118.
  EXPECT_EQ(g.EntryBlocks, 32u);
  EXPECT_EQ(g.FirstUsableLba, 35u);
  EXPECT_EQ(g.LastUsableLba, 2097118u);
  EXPECT_EQ(g.BackupEntryLba, kLastBlock - 32);
  ASSERT_EQ(ComputeGptGeometry(4096, 1000, &g), EFI_SUCCESS);
  EXPECT_EQ(g.EntryBlocks, 4u);
  EXPECT_EQ(g.FirstUsableLba, 7u);
  // Here the last usable block would be 67 - 33 = 34, below the first usable 35, so no block is
  // left for a partition.
  EXPECT_EQ(ComputeGptGeometry(512, 67, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ComputeGptGeometry(0, kLastBlock, &g), EFI_INVALID_PARAMETER);
}

TEST(RamDiskLayout, ProtectiveMbrBytes) {
  MASTER_BOOT_RECORD mbr;
  BuildProtectiveMbr(kLastBlock, &mbr);
  const auto* b = reinterpret_cast<const UINT8*>(&mbr);
  // The first partition record. Its last four bytes are the size 0x001FFFFF = 2,097,151 in
  // little-endian order: every block except block 0, which holds the MBR itself.
  const std::vector<UINT8> record(b + 446, b + 462);
  EXPECT_EQ(record, (std::vector<UINT8>{0x00, 0x00, 0x02, 0x00, 0xEE, 0x0F, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xFF,
                                        0xFF, 0x1F, 0x00}));
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  // mbr was declared without an initializer, so these zeros must come from the builder.
  for (int i = 0; i < 446; ++i) {
    ASSERT_EQ(b[i], 0) << i;
  }
  EXPECT_TRUE(IsProtectiveMbr(mbr));
  // A size over 32 bits is clamped to the largest value; cutting off the high bits would store 0
  // here.
  BuildProtectiveMbr(0x1'0000'0000ull, &mbr);
  EXPECT_EQ(ReadLe32(mbr.Partition[0].SizeInLBA), 0xFFFFFFFFu);
}

TEST(RamDiskLayout, PrimaryAndBackupHeadersCarryValidCrcs) {
  GptGeometry g{};
  ASSERT_EQ(ComputeGptGeometry(512, kLastBlock, &g), EFI_SUCCESS);
  std::vector<UINT8> entries(kGptEntryArrayBytes, 0);
  // 99 is no valid outcome here, so the 0 expected below proves that the index was written.
  UINT32 index = 99;
  ASSERT_EQ(PlacePartitionEntry(entries.data(), kGptEntryCount, gEfiPartTypeSystemPartGuid, RecoveryPartitionGuid,
                                u"os_boot", g.FirstUsableLba, g.LastUsableLba, &index),
            EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EFI_PARTITION_TABLE_HEADER h;
  BuildPrimaryGptHeader(g, entries.data(), &h);
  EXPECT_EQ(std::memcmp(&h.Signature, "EFI PART", 8), 0);
  EXPECT_EQ(h.Revision, 0x00010000u);
  EXPECT_EQ(h.MyLBA, 1u);
  EXPECT_EQ(h.AlternateLBA, kLastBlock);
  EXPECT_EQ(h.PartitionEntryLBA, 2u);
  EXPECT_TRUE(h.DiskGUID == RecoveryDiskGuid);
  EXPECT_EQ(h.PartitionEntryArrayCRC32, Crc32(entries.data(), entries.size()));
  // The checksum is computed with its own field set to zero. The header comes in by value, so
  // clearing the field leaves h intact for the checks that follow.
  auto headerCrcValid = [](EFI_PARTITION_TABLE_HEADER copy) {
    const UINT32 stored = copy.CRC32;
    copy.CRC32 = 0;
    return Crc32(&copy, 92) == stored;
  };
  EXPECT_TRUE(headerCrcValid(h));
  EXPECT_TRUE(IsUsablePrimaryGptHeader(h, kLastBlock));
  // The header names 2,097,151 as its alternate block, so a disk that ends one block earlier must
  // refuse it.
  EXPECT_FALSE(IsUsablePrimaryGptHeader(h, kLastBlock - 1));

  // The conversion works in place: it swaps the two header addresses, points to the backup entry
  // array and renews the checksum. Checks on the primary header have to come before it.
  ConvertToBackupGptHeader(&h, g.BackupEntryLba);
  EXPECT_EQ(h.MyLBA, kLastBlock);
  EXPECT_EQ(h.AlternateLBA, 1u);
  EXPECT_EQ(h.PartitionEntryLBA, kLastBlock - 32);
  EXPECT_TRUE(headerCrcValid(h));

  EFI_PARTITION_ENTRY e;
  std::memcpy(&e, entries.data(), sizeof(e));
  EXPECT_EQ(e.StartingLBA, 35u);
  EXPECT_EQ(e.EndingLBA, 2097118u);
  // Both ends are inclusive, hence the + 1. This count is the volume size that the FAT32 test
  // below starts from.
  EXPECT_EQ(e.EndingLBA - e.StartingLBA + 1, 2097084u);
  CHAR16 name[36];
  // The name fills bytes 56 to 127 of the 128-byte entry: 36 UTF-16 units, the terminator
  // included.
  std::memcpy(name, entries.data() + 56, sizeof(name));
  EXPECT_EQ(std::u16string(name), u"os_boot");
}

TEST(RamDiskLayout, PartitionPlacementRefusals) {
  std::vector<UINT8> entries(kGptEntryArrayBytes, 0);
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* what;
    EFI_GUID type;
    EFI_GUID unique;
    const CHAR16* name;
    EFI_STATUS expected;
  } cases[] = {
      {"unused type", gEfiPartTypeUnusedGuid, other, u"x", EFI_INVALID_PARAMETER},
      {"36-character name", gEfiPartTypeSystemPartGuid, other, u"abcdefghijklmnopqrstuvwxyz0123456789",
       EFI_INVALID_PARAMETER},
      {"35-character name", gEfiPartTypeSystemPartGuid, other, u"abcdefghijklmnopqrstuvwxyz012345678", EFI_SUCCESS},
      {"same unique GUID again", gEfiPartTypeSystemPartGuid, other, u"x", EFI_INVALID_PARAMETER},
  };
  // The cases share one array and depend on their order: the 35-character name takes slot 0 with
  // blocks 35 to 1000, and the last case then repeats its GUID.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PlacePartitionEntry(entries.data(), kGptEntryCount, c.type, c.unique, c.name, 35, 1000, nullptr),
              c.expected);
  }
  // A second partition starts after the first; a full array has no room.
  UINT32 index = 0;
  // With room for two entries, this one gets slot 1. That also shows that the refused cases above
  // took no slot. Its start moves from 35 to 1001, just behind the first partition.
  ASSERT_EQ(
      PlacePartitionEntry(entries.data(), 2, gEfiPartTypeSystemPartGuid, RecoveryPartitionGuid, u"b", 35, 2000, &index),
      EFI_SUCCESS);
  EFI_PARTITION_ENTRY e;
  std::memcpy(&e, entries.data() + 128, sizeof(e));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(e.StartingLBA, 1001u);
  // The GUID is new, so the full array is what causes the refusal.
  EXPECT_EQ(PlacePartitionEntry(entries.data(), 2, gEfiPartTypeSystemPartGuid, {9, 0, 0, {}}, u"c", 35, 3000, nullptr),
            EFI_OUT_OF_RESOURCES);
}

TEST(RamDiskLayout, Fat32RecordsOfTheGibVolume) {
  Fat32Layout layout{};
  ASSERT_EQ(ComputeFat32Layout(512, 2097084 - 1, &layout), EFI_SUCCESS);
  EXPECT_EQ(layout.TotalSectors, 2097084u);
  EXPECT_EQ(layout.SectorsPerCluster, 8u);
  // Two FATs of 2045 sectors and 32 reserved sectors leave 2,097,084 - 4,090 - 32 = 2,092,962
  // sectors, which is 261,620 whole clusters of 8. The root directory takes one of them.
  EXPECT_EQ(layout.FatSize, 2045u);
  EXPECT_EQ(layout.DataClusters, 261620u);
  EXPECT_EQ(layout.FreeClusters, 261619u);

  // The records' bytes, as a FAT driver and fsck.fat read them.
  Fat32BootSector bootSector;
  BuildFat32BootSector(layout, &bootSector);
  // Checking a plain byte copy at fixed offsets also catches a wrong field position in the struct,
  // which a check by field name would miss.
  UINT8 boot[512];
  std::memcpy(boot, &bootSector, sizeof(boot));
  const UINT8 head[] = {0xEB, 0x34, 0x90, 'M',  'S',  'D',  'O',  'S',  '5',  '.',  '0',  0x00, 0x02, 0x08, 0x20, 0x00,
                        0x02, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0x00, 0x3F, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(boot, head, sizeof(head)), 0);
  EXPECT_EQ(ReadLe32(boot + 32), 2097084u);
  EXPECT_EQ(ReadLe32(boot + 36), 2045u);
  EXPECT_EQ(ReadLe32(boot + 44), 2u);
  EXPECT_EQ(ReadLe16(boot + 48), 1u);
  EXPECT_EQ(ReadLe16(boot + 50), 6u);
  EXPECT_EQ(boot[64], 0x80);
  EXPECT_EQ(boot[66], 0x29);
  EXPECT_EQ(ReadLe32(boot + 67), 0x12071990u);
  EXPECT_EQ(std::memcmp(boot + 71, "NO NAME    FAT32   ", 19), 0);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  Fat32FsInfo fsInfo;
  BuildFat32FsInfo(layout, &fsInfo);
  UINT8 info[512];
  std::memcpy(info, &fsInfo, sizeof(info));
  EXPECT_EQ(std::memcmp(info, "RRaA", 4), 0);
  EXPECT_EQ(std::memcmp(info + 484, "rrAa", 4), 0);
  EXPECT_EQ(ReadLe32(info + 488), 261619u);
  EXPECT_EQ(ReadLe32(info + 492), 2u);
  EXPECT_EQ(ReadLe32(info + 508), 0xAA550000u);

  UINT8 fat[16] = {};
  InitializeFat32Table(fat);
  // Three entries are set: two reserved ones and an end-of-chain mark for cluster 2, the root
  // directory. The fourth stays 0, a free cluster.
  const UINT8 first[16] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(fat, first, 16), 0);
}

TEST(RamDiskLayout, ClusterSizeTableBoundsAndRefusedVolumes) {
  // The pairs sit on the edges of the size ranges, whose upper bounds are inclusive: 532,480
  // sectors still give 1 and 532,481 give 8. A result of 0 means too small for FAT32.
  const std::pair<UINT32, UINT32> rows[] = {{66600, 0},     {66601, 1},     {532480, 1},
                                            {532481, 8},    {16777216, 8},  {16777217, 16},
                                            {33554433, 32}, {67108865, 64}, {0xFFFFFFFF, 64}};
  for (auto [sectors, spc] : rows) {
    EXPECT_EQ(Fat32SectorsPerCluster(sectors), spc) << sectors;
  }
  Fat32Layout layout{};
  // The second argument is the last block: 66,599 means 66,600 sectors, one too few, and
  // 0xFFFFFFFF means 2^32 sectors, which a 32-bit count cannot hold.
  EXPECT_EQ(ComputeFat32Layout(512, 66599, &layout), EFI_UNSUPPORTED);
  EXPECT_EQ(ComputeFat32Layout(512, 0xFFFFFFFFull, &layout), EFI_UNSUPPORTED);
  EXPECT_EQ(ComputeFat32Layout(520, 100000, &layout), EFI_UNSUPPORTED);
  // Over the whole table the FAT has an entry for every data cluster.
  for (UINT32 total : {66601u, 532480u, 532481u, 16777216u, 33554432u, 67108864u, 0xFFFFFFFEu}) {
    ASSERT_EQ(ComputeFat32Layout(512, total - 1, &layout), EFI_SUCCESS);
    // A FAT sector holds 512 / 4 = 128 entries, and cluster numbers start at 2, hence the two
    // extra entries. Both sides are computed in 64 bits so that neither can wrap.
    EXPECT_GE(static_cast<UINT64>(layout.FatSize) * 128, layout.DataClusters + 2ull) << total;
  }
}

}  // namespace
}  // namespace zk::recovery
