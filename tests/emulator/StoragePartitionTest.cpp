// The partition driver and the RAM disk protocol: which partitions a disk exposes when its
// tables are whole or damaged (a valid disk with one change), children re-evaluated when the
// disk's Block I/O is reinstalled, and the checks of RAM disk registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "emulator/core/Bytes.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/storage/GptReseal.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/protocol/RamDisk.h"

namespace zkemu {
namespace {

// Builds small disks in memory, damages their tables, and checks which partitions the partition
// driver exposes; RAM disk registration is tested on the same fixture. SetUp installs the drivers,
// then Attach builds a store, applies the change, puts a block device over it and connects the
// drivers, and Partitions reads the result from the children's device paths. The store is shared
// by the test and the device, so a later edit reaches the disk without attaching it again.
// TearDown ends the drivers before it drops the device they were using.
class StoragePartition : public testing::BootFixture {
 protected:
  void SetUp() override {
    machine.BeginBoot();
    for (const char* part : {"ram-disk", "partition", "fat"}) {
      FindService<Service>(part)->Install(machine);
    }
  }
  void TearDown() override {
    for (const char* part : {"fat", "partition", "ram-disk"}) {
      FindService<Service>(part)->EndBoot(machine);
    }
    // Does nothing when no disk was attached, as in the RAM disk test. TearDown also runs in the
    // middle of a test, so it must leave the fixture ready for another SetUp.
    device_.reset();
    BootFixture::TearDown();
  }
  // A GPT (or MBR) disk of two 4 MiB volumes, with a change applied, connected.
  void Attach(PartitionTable table, const std::function<void(ByteStore&)>& change) {
    DiskLayout layout;
    layout.table = table;
    layout.volumes = {{"A", 4ull << 20, 12, false, {}}, {"B", 4ull << 20, 12, false, {}}};
    store_ = BuildDisk(layout);
    // The change has to come before the device is installed and connected, so that the driver's
    // first read already sees the damaged table. An empty function leaves the disk whole.
    if (change) {
      change(*store_);
    }
    device_ = std::make_unique<BlockDevice>(machine, store_, MediaFlags{}, 1, DiskDevicePath(layout));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(device_->Install(&handle), EFI_SUCCESS);
    // TRUE connects recursively, so drivers are also offered the partition children. The status is
    // not checked, since the tests judge by the children that appear.
    BS()->ConnectController(handle, nullptr, nullptr, TRUE);
  }
  // Partition numbers of the children, in order.
  std::vector<uint32_t> Partitions() {
    std::vector<uint32_t> numbers;
    for (EFI_HANDLE h : machine.HandlesWith(gEfiBlockIoProtocolGuid)) {
      auto* io = static_cast<EFI_BLOCK_IO_PROTOCOL*>(machine.FindInterface(h, gEfiBlockIoProtocolGuid));
      // The whole disk carries Block I/O as well; this flag tells its children from it.
      if (!io->Media->LogicalPartition) {
        continue;
      }
      const auto path =
          devpath::Copy(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(machine.FindInterface(h, gEfiDevicePathProtocolGuid)));
      HARDDRIVE_DEVICE_PATH hd;
      // The hard drive node is taken to be the last one before the 4-byte end node, so it starts
      // that many bytes plus its own size from the end. Copying it out avoids reading fields at an
      // unaligned address. Nothing is sorted here: the numbers keep the order of the handles.
      std::memcpy(&hd, path.data() + path.size() - 4 - sizeof(hd), sizeof(hd));
      numbers.push_back(hd.PartitionNumber);
    }
    return numbers;
  }
  std::shared_ptr<ByteStore> store_;
  std::unique_ptr<BlockDevice> device_;
};

// Writes raw bytes and repairs no checksum, so a row that needs valid CRCs must reseal afterwards.
// A failed assertion leaves this helper, not the test that called it.
void Poke(ByteStore& store, uint64_t offset, std::vector<uint8_t> bytes) {
  ASSERT_EQ(store.Write(offset, bytes.data(), bytes.size()), EFI_SUCCESS);
}

// Changes the primary GPT header (92 bytes) and its 128 entries, then seals both CRCs again as
// a partitioning tool would, so that a row is about its change and not about a checksum.
void EditPrimaryGpt(ByteStore& store, const std::function<void(uint8_t* header, uint8_t* entries)>& change) {
  uint8_t header[92];
  // 128 entries of 128 bytes are 16384 bytes, or 32 blocks, starting at block 2.
  std::vector<uint8_t> entries(128 * 128);
  ASSERT_EQ(store.Read(512, header, sizeof(header)), EFI_SUCCESS);
  ASSERT_EQ(store.Read(2 * 512, entries.data(), entries.size()), EFI_SUCCESS);
  change(header, entries.data());
  ASSERT_EQ(store.Write(512, header, sizeof(header)), EFI_SUCCESS);
  ASSERT_EQ(store.Write(2 * 512, entries.data(), entries.size()), EFI_SUCCESS);
  // Resealing works on what is in the store, so header and entries must be written first. Block 1
  // is the primary header; the backup keeps its old contents, which is why some rows can still
  // find both partitions through it.
  ASSERT_TRUE(ResealGptHeader(store, 1));
}

// Entry fields: StartingLBA at 32, EndingLBA at 40; the header's FirstUsableLBA at 40.
uint64_t Get64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
// Stores the low half first, as GPT fields are little-endian: 20479 (0x4FFF) becomes FF 4F
// followed by six zero bytes.
void Set64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

TEST_F(StoragePartition, TablesWholeAndDamaged) {
  // 10 MiB at 2048 blocks each is 20480 blocks, so the last is 20479, where the backup header
  // lies. Its 32 blocks of entries come just before it, which makes 20446 the last usable block.
  const uint64_t last = (2 + 8) * 2048 - 1;  // two MiB of tables and two 4 MiB volumes, in blocks
  struct Case {
    const char* what;
    PartitionTable table;
    std::function<void(ByteStore&)> change;
    std::vector<uint32_t> partitions;
  } cases[] = {
      {"valid GPT", PartitionTable::Gpt, nullptr, {1, 2}},
      {"primary header CRC broken: the backup is used",
       PartitionTable::Gpt,
       [](ByteStore& s) {
         Poke(s, 512 + 16, {0, 0, 0, 0});
       },
       {1, 2}},
      {"both headers broken",
       PartitionTable::Gpt,
       [last](ByteStore& s) {
         // Spoils the first byte of the signature in both headers, so there is no table left to
         // fall back to.
         Poke(s, 512, {'X'});
         Poke(s, last * 512, {'X'});
       },
       {}},
      {"primary entry array changed without its CRC",
       PartitionTable::Gpt,
       [](ByteStore& s) { Poke(s, 2 * 512 + 32, {0x01}); },
       {1, 2}},
      {"a huge entry count in both headers, resealed",
       PartitionTable::Gpt,
       [last](ByteStore& s) {
         // The entry count becomes 0x00FFFFFF, or 16777215; at 128 bytes an entry the array would
         // take almost 2 GiB on a disk of 10 MiB.
         Poke(s, 512 + 80, {0xFF, 0xFF, 0xFF, 0x00});
         // The backup needs the same edit, or it would still yield both partitions.
         Poke(s, last * 512 + 80, {0xFF, 0xFF, 0xFF, 0x00});
         ResealGpt(s);
       },
       {}},
      {"the second entry ending past the last usable block, resealed: it alone is left out",
       PartitionTable::Gpt,
       [last](ByteStore& s) {
         // The last usable block is last - 33.
         EditPrimaryGpt(s, [last](uint8_t*, uint8_t* e) { Set64(e + 128 + 40, last); });
       },
       {1}},
      {"the primary's first usable block past its last, resealed: the backup is used",
       PartitionTable::Gpt,
       [](ByteStore& s) {
         // Sets the first usable block to 20447 when the last is 20446. A bad range in the header
         // rejects the whole primary table, whereas a bad entry, as in the row before, is dropped
         // without turning to the backup.
         EditPrimaryGpt(s, [](uint8_t* h, uint8_t*) { Set64(h + 40, Get64(h + 48) + 1); });
       },
       {1, 2}},
      {"protective record not starting at block 1",
       PartitionTable::Gpt,
       [](ByteStore& s) { Poke(s, 446 + 8, {0x02}); },
       {}},
      // As firmware partition drivers do: entries sharing blocks are both left out, and so is
      // one over block 0 even where the header claims block 0 as usable.
      {"second entry overlapping the first by one block",
       PartitionTable::Gpt,
       [](ByteStore& s) {
         // The ending block is inclusive, so a second entry that starts on the first one's last
         // block shares exactly that block with it.
         EditPrimaryGpt(s, [](uint8_t*, uint8_t* e) { Set64(e + 128 + 32, Get64(e + 40)); });
       },
       {}},
      {"second entry inside the first",
       PartitionTable::Gpt,
       [](ByteStore& s) {
         EditPrimaryGpt(s, [](uint8_t*, uint8_t* e) {
           // The second entry now covers 9 blocks, from 8 to 16 past the start of the first.
           Set64(e + 128 + 32, Get64(e + 32) + 8);
           Set64(e + 128 + 40, Get64(e + 32) + 16);
         });
       },
       {}},
      {"first entry from block 0 with block 0 usable",
       PartitionTable::Gpt,
       [](ByteStore& s) {
         EditPrimaryGpt(s, [](uint8_t* h, uint8_t* e) {
           // With block 0 declared usable, the range check alone would let the first entry pass.
           // The survivor is still number 2, because numbers follow the entry's slot and not the
           // count of partitions found.
           Set64(h + 40, 0);
           Set64(e + 32, 0);
         });
       },
       {2}},
      {"entries apart after a reseal",
       PartitionTable::Gpt,
       [](ByteStore& s) { EditPrimaryGpt(s, [](uint8_t*, uint8_t*) {}); },
       {1, 2}},
      {"valid MBR", PartitionTable::Mbr, nullptr, {1, 2}},
      {"MBR partition beyond the disk",
       PartitionTable::Mbr,
       [](ByteStore& s) {
         // Records start at 446 and take 16 bytes, with the sector count at offset 12, so this is
         // the second record's count. 16777215 sectors run far past the disk's 20480.
         Poke(s, 446 + 16 + 12, {0xFF, 0xFF, 0xFF, 0x00});
       },
       {1}},
      {"no 55 AA",
       PartitionTable::Mbr,
       [](ByteStore& s) {
         Poke(s, 510, {0, 0});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh boot, so handles from the previous disk cannot be counted. The first
    // pass undoes the framework's own SetUp, and the framework's TearDown cleans up after the last
    // row.
    TearDown();
    SetUp();
    Attach(c.table, c.change);
    EXPECT_EQ(Partitions(), c.partitions);
  }
}

TEST_F(StoragePartition, ReinstallingBlockIoRereadsTheTable) {
  Attach(PartitionTable::Gpt, nullptr);
  ASSERT_EQ(Partitions(), (std::vector<uint32_t>{1, 2}));
  // Remove the second entry, then reinstall.
  EditPrimaryGpt(*store_, [](uint8_t*, uint8_t* entries) { std::fill(entries + 128, entries + 256, 0); });
  EXPECT_EQ(Partitions(), (std::vector<uint32_t>{1, 2})) << "nothing changes until the reinstall";
  // The old and new interface are the same pointer; the reinstall itself makes the boot services
  // disconnect and reconnect the drivers, and so the table is read again.
  ASSERT_EQ(BS()->ReinstallProtocolInterface(device_->handle(), &gEfiBlockIoProtocolGuid, device_->blockIo(),
                                             device_->blockIo()),
            EFI_SUCCESS);
  EXPECT_EQ(Partitions(), (std::vector<uint32_t>{1}));
}

TEST_F(StoragePartition, RamDiskRegistration) {
  void* p = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &p), EFI_SUCCESS);
  auto* ramDisk = static_cast<EFI_RAM_DISK_PROTOCOL*>(p);
  // The RAM disk works directly on this buffer, so it has to outlive the registration.
  std::vector<uint8_t> memory(1 << 20);
  const UINT64 base = reinterpret_cast<UINT64>(memory.data());
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  const EFI_GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(ramDisk->Register(0, memory.size(), &gEfiVirtualDiskGuid, nullptr, &path), EFI_INVALID_PARAMETER);
  // 1000 bytes is not a whole number of 512-byte blocks.
  EXPECT_EQ(ramDisk->Register(base, 1000, &gEfiVirtualDiskGuid, nullptr, &path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ramDisk->Register(base, memory.size(), &unknown, nullptr, &path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ramDisk->Register(base, memory.size(), &gEfiVirtualDiskGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Taken after the refused calls, so the balance covers the successful registration and its
  // cleanup.
  const int64_t before = PoolBalance();
  ASSERT_EQ(ramDisk->Register(base, memory.size(), &gEfiVirtualDiskGuid, nullptr, &path), EFI_SUCCESS);
  EXPECT_GT(PoolBalance(), before) << "the device path is pool the caller frees";
  EFI_DEVICE_PATH_PROTOCOL* again = nullptr;
  // This range lies inside the registered one without being equal to it, so overlap is enough for
  // a refusal.
  EXPECT_EQ(ramDisk->Register(base + 4096, 8192, &gEfiVirtualDiskGuid, nullptr, &again), EFI_ALREADY_STARTED);
  // The disk is reachable by its path and reads the caller's memory.
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE disk = nullptr;
  ASSERT_EQ(BS()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &remaining, &disk), EFI_SUCCESS);
  auto* io = static_cast<EFI_BLOCK_IO_PROTOCOL*>(machine.FindInterface(disk, gEfiBlockIoProtocolGuid));
  // 1048576 / 512 - 1 = 2047.
  EXPECT_EQ(io->Media->LastBlock, memory.size() / 512 - 1);
  // Byte 512 is the first of block 1. It is changed after registration, so a disk that had copied
  // the memory would return the old value.
  memory[512] = 0x5A;
  uint8_t block[512];
  ASSERT_EQ(io->ReadBlocks(io, io->Media->MediaId, 1, sizeof(block), block), EFI_SUCCESS);
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId + 1, 1, sizeof(block), block), EFI_MEDIA_CHANGED);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId, 1, 100, block), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId, io->Media->LastBlock + 1, 512, block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ramDisk->Unregister(path), EFI_SUCCESS);
  // Unregister does not free the path, which is read again here, so FreePool must come after both
  // calls.
  EXPECT_EQ(ramDisk->Unregister(path), EFI_NOT_FOUND);
  EXPECT_EQ(BS()->FreePool(path), EFI_SUCCESS);
  EXPECT_EQ(PoolBalance(), before);
}

}  // namespace
}  // namespace zkemu
