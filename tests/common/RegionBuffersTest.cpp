/*
 * Takes and releases buffers from an emulated SMM communication region table through the probe,
 * then inspects the table itself to see what changed. Each test describes its table in YAML, finds
 * it through the system table's configuration entries, and copies descriptors out to compare type,
 * owner and attribute. The last test also swaps the TPL services for recording ones, to see at
 * which level the table is edited.
 */
#include <cstring>
#include <string>

#include "common/RegionBuffers.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "tests/common/MachineFixture.h"

namespace zk::common {
namespace {

constexpr UINT64 kOwner = 0x1122334455667788ULL;
constexpr UINT64 kOther = 0x0A0B0C0D0E0F0102ULL;

class RegionBuffersTest : public zk::testing::MachineFixture {
 protected:
  void StartWith(const std::string& regions) { Start({{"smm-regions", regions}}); }

  // Searched anew on each call, because every Start boots again and may publish another table.
  // Returns null after recording a failure, and Entry does not check for that.
  SMM_COMMUNICATION_REGION_TABLE* Table() {
    const EFI_SYSTEM_TABLE* st = machine.SystemTable();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
      if (std::memcmp(&entry.VendorGuid, &gSmmCommunicationRegionTableGuid, sizeof(EFI_GUID)) == 0)
        return static_cast<SMM_COMMUNICATION_REGION_TABLE*>(entry.VendorTable);
    }
    ADD_FAILURE() << "no SMM communication region table";
    return nullptr;
  }
  EFI_MEMORY_DESCRIPTOR Entry(UINT32 index) {
    SMM_COMMUNICATION_REGION_TABLE* t = Table();
    EFI_MEMORY_DESCRIPTOR d;
    // Descriptors follow the header at the table's own DescriptorSize, which may exceed sizeof d.
    // The copy avoids reading an unaligned descriptor in place. The index is not checked against
    // the number of entries.
    std::memcpy(&d, reinterpret_cast<UINT8*>(t + 1) + index * t->DescriptorSize, sizeof d);
    return d;
  }
  void* Memory(UINT32 index) { return reinterpret_cast<void*>(static_cast<UINTN>(Entry(index).PhysicalStart)); }
  static bool AllZero(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<const UINT8*>(p)[i] != 0)
        return false;
    }
    return true;
  }
};

TEST_F(RegionBuffersTest, TakesTheFirstFittingEntryAfterTheFirstAndMarksIt) {
  // Entry 0 is free and the largest, entry 1 too small, entry 2 fits.
  StartWith("{entries: [{pages: 8}, {pages: 1}, {pages: 2}, {pages: 2}]}");
  void* buffer = nullptr;
  // 5000 bytes need two 4096-byte pages, which rules out the one-page entry 1 and makes entry 2
  // the first fit; entry 3 would fit too but comes later.
  ASSERT_EQ(Probe().TakeRegionBuffer(kOwner, 5000, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, Memory(2));
  const EFI_MEMORY_DESCRIPTOR taken = Entry(2);
  EXPECT_EQ(taken.Type, static_cast<UINT32>(EfiReservedMemoryType));
  EXPECT_EQ(taken.VirtualStart, kOwner);
  // The byte size asked for sits in the upper 32 bits and bit 0 is set: 5000 is 0x1388, so the
  // attribute reads 0x0000138800000001.
  EXPECT_EQ(taken.Attribute, (UINT64{5000} << 32) | 1);
  EXPECT_TRUE(AllZero(buffer, 5000)) << "the entry held stale bytes; the taker must zero them";
  EXPECT_EQ(Entry(0).Type, static_cast<UINT32>(EfiConventionalMemory));

  // Only entry 0 would still fit 3 pages: it is never handed out.
  EXPECT_EQ(Probe().TakeRegionBuffer(kOwner, 3 * EFI_PAGE_SIZE, &buffer), EFI_OUT_OF_RESOURCES);
  // buffer still held the first allocation, so this shows that a failed request clears the output
  // pointer.
  EXPECT_EQ(buffer, nullptr);
}

// A descriptor size that is no multiple of 8 leaves descriptors unaligned: they are still used,
// read and written without unaligned accesses.
TEST_F(RegionBuffersTest, UnalignedDescriptorsAreTakenAndGivenBack) {
  // Entry 1 starts 44 bytes after entry 0, and 44 is 4 more than a multiple of 8, so the two
  // cannot both be 8-byte aligned.
  StartWith("{descriptor-size: 44, entries: [{pages: 1}, {pages: 1}, {pages: 1}]}");
  void* buffer = nullptr;
  ASSERT_EQ(Probe().TakeRegionBuffer(kOwner, 100, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, Memory(1));
  EXPECT_EQ(Entry(1).VirtualStart, kOwner);
  Probe().ReleaseRegionBuffers(kOwner);
  EXPECT_EQ(Entry(1).Type, static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ(Entry(1).VirtualStart, 0u);
  EXPECT_EQ(Entry(1).Attribute, 0u);
}

TEST_F(RegionBuffersTest, RefusesBadRequestsAndMissingOrMalformedTables) {
  struct Case {
    const char* name;
    const char* regions;  // Settings of the table; "absent" for none.
    UINTN size;
    EFI_STATUS expected;
  };
  // Each row changes one thing that must stop the request. A descriptor takes 40 bytes, so a
  // stride of 32 cannot hold one. In the last row entry 0 is free and large enough, but it is
  // never handed out, and entry 1 already has an owner.
  const Case cases[] = {
      {"size zero", "{}", 0, EFI_INVALID_PARAMETER},
      {"no table", "absent", 16, EFI_OUT_OF_RESOURCES},
      {"descriptor size below a descriptor", "{descriptor-size: 32}", 16, EFI_OUT_OF_RESOURCES},
      {"every entry taken", "{entries: [{pages: 4}, {pages: 4, type: reserved, owner: 0x99}]}", 16,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.regions) == "absent") {
      Start({});
    } else {
      StartWith(c.regions);
    }
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_EQ(Probe().TakeRegionBuffer(kOwner, c.size, &buffer), c.expected);
  }
  // Still runs on the last row's table, which has nothing left to give: the null output pointer is
  // reported ahead of the lack of entries.
  EXPECT_EQ(Probe().TakeRegionBuffer(kOwner, 16, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RegionBuffersTest, ReleaseFreesAndZeroesOnlyTheOwnersEntries) {
  StartWith("{entries: [{pages: 1}, {pages: 1}, {pages: 1}, {pages: 1}]}");
  void* mine1 = nullptr;
  void* theirs = nullptr;
  void* mine2 = nullptr;
  // One-page entries are handed out in table order, so kOwner gets entries 1 and 3 with kOther's
  // entry 2 between them. Release therefore has to go on past an entry that is not its own.
  ASSERT_EQ(Probe().TakeRegionBuffer(kOwner, 100, &mine1), EFI_SUCCESS);
  ASSERT_EQ(Probe().TakeRegionBuffer(kOther, 200, &theirs), EFI_SUCCESS);
  ASSERT_EQ(Probe().TakeRegionBuffer(kOwner, 300, &mine2), EFI_SUCCESS);
  // Taking a buffer already zeroes it, so the bytes are dirtied here to make the zeroing done by
  // the release visible.
  std::memset(mine1, 0x5A, 100);
  std::memset(theirs, 0x5A, 200);
  std::memset(mine2, 0x5A, 300);

  Probe().ReleaseRegionBuffers(kOwner);

  for (UINT32 i : {1u, 3u}) {
    SCOPED_TRACE(i);
    const EFI_MEMORY_DESCRIPTOR e = Entry(i);
    EXPECT_EQ(e.Type, static_cast<UINT32>(EfiConventionalMemory));
    EXPECT_EQ(e.VirtualStart, 0u);
    EXPECT_EQ(e.Attribute, 0u);
  }
  EXPECT_TRUE(AllZero(mine1, 100));
  EXPECT_TRUE(AllZero(mine2, 300));
  const EFI_MEMORY_DESCRIPTOR other = Entry(2);
  EXPECT_EQ(other.Type, static_cast<UINT32>(EfiReservedMemoryType));
  EXPECT_EQ(other.VirtualStart, kOther);
  EXPECT_EQ(static_cast<const UINT8*>(theirs)[199], 0x5A);
}

TEST_F(RegionBuffersTest, WalksTheTableWithItsOwnDescriptorSize) {
  // Stepping by the 40-byte structure instead of 48 would land 8 bytes short of entry 1 and 16
  // short of entry 2. The request is exactly two pages, so it also shows that an exact fit is
  // accepted.
  StartWith("{descriptor-size: 48, entries: [{pages: 1}, {pages: 1, type: reserved, owner: 0x99}, {pages: 2}]}");
  void* buffer = nullptr;
  ASSERT_EQ(Probe().TakeRegionBuffer(kOwner, 2 * EFI_PAGE_SIZE, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, Memory(2));
  EXPECT_EQ(Entry(2).VirtualStart, kOwner);
  EXPECT_EQ(Entry(1).VirtualStart, 0x99u);
}

// The table is shared with other drivers' notification handlers: it may only be edited with
// everything masked, and the level must come back down afterwards.
EFI_BOOT_SERVICES* gRealBs = nullptr;
std::vector<std::pair<EFI_TPL, UINT32>> gLevels;  // (TPL asked for, entry 1's type at that moment)
SMM_COMMUNICATION_REGION_TABLE* gTable = nullptr;

// The spies are plain functions without access to the fixture, so the table comes from gTable,
// which must be set before they are installed.
UINT32 EntryOneType() {
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, reinterpret_cast<UINT8*>(gTable + 1) + gTable->DescriptorSize, sizeof d);
  return d.Type;
}
// Records before passing the call on, so the type seen is the one from before the raise.
// SpyRestore does the same, which catches the entry after the edit but before the level drops.
EFI_TPL EFIAPI SpyRaise(EFI_TPL tpl) {
  gLevels.push_back({tpl, EntryOneType()});
  return gRealBs->RaiseTPL(tpl);
}
VOID EFIAPI SpyRestore(EFI_TPL tpl) {
  gLevels.push_back({tpl, EntryOneType()});
  gRealBs->RestoreTPL(tpl);
}

TEST_F(RegionBuffersTest, EditsTheTableOnlyAtHighLevel) {
  StartWith("{}");
  gTable = Table();
  // The probe reaches the boot services through the machine's own table: its level changes are
  // watched there, the real services kept aside for the spies to call.
  EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
  // A copy, not a pointer: calling through the patched table would lead the spies back into
  // themselves. It is a local, so gRealBs is valid only until this test returns.
  EFI_BOOT_SERVICES real = *bs;
  gRealBs = &real;
  bs->RaiseTPL = SpyRaise;
  bs->RestoreTPL = SpyRestore;
  gLevels.clear();

  void* buffer = nullptr;
  const EFI_STATUS taken = Probe().TakeRegionBuffer(kOwner, 64, &buffer);
  Probe().ReleaseRegionBuffers(kOwner);
  // Put back before the first ASSERT, which leaves the function on failure; spies left installed
  // would then call through a dangling gRealBs.
  bs->RaiseTPL = real.RaiseTPL;
  bs->RestoreTPL = real.RestoreTPL;
  ASSERT_EQ(taken, EFI_SUCCESS);

  const std::vector<std::pair<EFI_TPL, UINT32>> expected = {
      {TPL_HIGH_LEVEL, EfiConventionalMemory},   // Take: raised before the entry changes...
      {TPL_APPLICATION, EfiReservedMemoryType},  // ...and restored after.
      {TPL_HIGH_LEVEL, EfiReservedMemoryType},   // Release: the same.
      {TPL_APPLICATION, EfiConventionalMemory},
  };
  EXPECT_EQ(gLevels, expected);
  EXPECT_EQ(machine.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

}  // namespace
}  // namespace zk::common
