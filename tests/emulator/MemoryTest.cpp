// Pool and pages as tests rely on them: injected allocation failures, the pool balance, and
// double or unknown frees reported as faults instead of corrupting the host.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

// Adds nothing to the fixture but a suite name. The tests go through the boot services table, as a
// driver would, and not to the pool object directly.
class MemoryTest : public testing::BootFixture {};

TEST_F(MemoryTest, NthAllocationFailsPoolOrPages) {
  // Pool and pages share one count: the pool block a is 1, the pages are 2, and b is 3, the one
  // that fails.
  machine.FailAllocation(3);
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 16, &b), EFI_OUT_OF_RESOURCES);
  // A failed allocation leaves a null pointer and nothing to free.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 16, &c), EFI_SUCCESS);  // Only the third one.
  EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);
  // Page memory is real memory at its "physical" address.
  reinterpret_cast<uint8_t*>(pages)[2 * EFI_PAGE_SIZE - 1] = 1;
  EXPECT_EQ(BS()->FreePages(pages, 2), EFI_SUCCESS);
  BS()->FreePool(a);
  BS()->FreePool(c);
  EXPECT_TRUE(TraceHas(TraceKind::AllocFail, "allocation 3 failed"));
}

TEST_F(MemoryTest, PagesLandAtTheSameAddressesEveryBoot) {
  std::vector<EFI_PHYSICAL_ADDRESS> first;
  for (int boot = 0; boot < 2; ++boot) {
    // Starts each round from an empty memory, so what the last round still held does not push the
    // addresses along.
    machine.BeginBoot();
    std::vector<EFI_PHYSICAL_ADDRESS> got;
    // Three sizes, so that the middle range can be freed and leave a hole of 16 pages between two
    // that are held.
    for (UINTN pages : {1u, 16u, 3u}) {
      EFI_PHYSICAL_ADDRESS a = 0;
      ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &a), EFI_SUCCESS);
      got.push_back(a);
    }
    EXPECT_LT(got[0], 0x100000000ull);  // Below 4 GiB first, as firmware prefers.
    // A freed range is reused first-fit.
    ASSERT_EQ(BS()->FreePages(got[1], 16), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS again = 0;
    ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &again), EFI_SUCCESS);
    // Two pages go to the start of the hole, not behind the last allocation.
    EXPECT_EQ(again, got[1]);
    // A chosen address is honoured when free and refused when taken.
    EFI_PHYSICAL_ADDRESS at = got[1] + 4 * EFI_PAGE_SIZE;
    EXPECT_EQ(BS()->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &at), EFI_SUCCESS);
    EXPECT_EQ(at, got[1] + 4 * EFI_PAGE_SIZE);
    EFI_PHYSICAL_ADDRESS taken = got[0];
    // got[0] is still held, so asking for exactly that page has to fail and must not move
    // elsewhere.
    EXPECT_EQ(BS()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_NOT_FOUND);
    if (boot == 0) {
      first = got;
    } else {
      // Compares the addresses of the second boot with those of the first, in the order they were
      // allocated.
      EXPECT_EQ(got, first);
    }
  }
  // Above a limit nothing is placed.
  EFI_PHYSICAL_ADDRESS limit = 0xFFFFF;
  EXPECT_EQ(BS()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &limit), EFI_NOT_FOUND);
}

TEST_F(MemoryTest, PoolBalanceCountsWhatIsHeld) {
  void* kept = nullptr;
  // Runs the block and gives the change in held pool bytes: 100 + 40 - 100 = 40.
  int64_t delta = PoolDelta([&] {
    void* temp = nullptr;
    BS()->AllocatePool(EfiBootServicesData, 100, &temp);
    BS()->AllocatePool(EfiLoaderData, 40, &kept);
    BS()->FreePool(temp);
  });
  EXPECT_EQ(delta, 40);
  // The balance is also kept by memory type, so the freed block of the other type does not show
  // here.
  EXPECT_EQ(machine.allocationStats().poolByType.at(EfiLoaderData), 40);
  BS()->FreePool(kept);
  EXPECT_EQ(PoolBalance(), 0);
}

TEST_F(MemoryTest, BadFreesAreFaults) {
  void* p = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  // Freed once here, so that the first case below is the second free.
  ASSERT_EQ(BS()->FreePool(p), EFI_SUCCESS);
  int onStack = 0;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  struct Case {
    const char* fault;
    std::function<EFI_STATUS()> act;
    EFI_STATUS status;
  };
  // The cases share p and pages and run in order. Each free is refused and must leave the page
  // allocated for the next case. An aligned address that nobody allocated gives EFI_NOT_FOUND; bad
  // arguments and a wrong page count give EFI_INVALID_PARAMETER.
  const Case cases[] = {
      {"double free of pool", [&] { return BS()->FreePool(p); }, EFI_INVALID_PARAMETER},
      {"FreePool of an unknown pointer", [&] { return BS()->FreePool(&onStack); }, EFI_INVALID_PARAMETER},
      {"FreePages of 2 pages from an allocation of 1", [&] { return BS()->FreePages(pages, 2); },
       EFI_INVALID_PARAMETER},
      {"FreePages of memory not allocated", [&] { return BS()->FreePages(pages + EFI_PAGE_SIZE, 1); }, EFI_NOT_FOUND},
      {"FreePages of an address that is not page-aligned", [&] { return BS()->FreePages(pages + 8, 1); },
       EFI_INVALID_PARAMETER},
      {"FreePages of 0 pages", [&] { return BS()->FreePages(pages, 0); }, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(c.act(), c.status);
    // Takes the faults away as it reads them, so each case sees just its own one.
    std::vector<std::string> faults = TakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
  }
  // The right free still works, which shows that none of the refused ones released the page.
  EXPECT_EQ(BS()->FreePages(pages, 1), EFI_SUCCESS);
}

TEST_F(MemoryTest, PoolIsAlignedAndSizeZeroGivesAFreeableBlock) {
  std::vector<void*> blocks;
  // Zero and odd sizes show that the alignment does not come from the size asked for.
  for (UINTN size : {0u, 1u, 3u, 8u, 13u, 4096u}) {
    void* p = nullptr;
    ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS) << size;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
    // Held together until the end, so no address can repeat because a block was given back.
    blocks.push_back(p);
  }
  // Even a block of size 0 has an address of its own.
  EXPECT_NE(blocks[0], blocks[1]);
  for (void* p : blocks) {
    EXPECT_EQ(BS()->FreePool(p), EFI_SUCCESS);
  }
  void* p = nullptr;
  // Conventional memory is the type of free memory, so nothing can be allocated as it.
  EXPECT_EQ(BS()->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
  // Beyond the standard types and below the ranges left to OEMs and OS loaders.
  EXPECT_EQ(BS()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x60000000), 8, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &pages), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, MemoryMapIsReadByDescriptorSizeAndItsKeyFollowsEveryAllocation) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &pages), EFI_SUCCESS);
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(BS()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));  // Stepping by sizeof would go wrong.
  EXPECT_EQ(size % descriptorSize, 0u);
  // The size is now large enough from the call before, so the null buffer itself is the error,
  // where size 0 gave EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(BS()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(
      BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize, &version),
      EFI_SUCCESS);
  EXPECT_EQ(version, 1u);
  bool found = false;
  EFI_PHYSICAL_ADDRESS last = 0;
  for (size_t at = 0; at < size; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d{};
    // Copied out because the map is a plain byte buffer. Only the known fields at the front of
    // each entry are read; the extra bytes are stepped over.
    std::memcpy(&d, map.data() + at, sizeof d);
    // Entries come in ascending order of address.
    EXPECT_GE(d.PhysicalStart, last);
    last = d.PhysicalStart;
    // The three pages must appear as one entry with their exact start, count and type.
    found |= d.PhysicalStart == pages && d.NumberOfPages == 3 && d.Type == EfiLoaderData;
  }
  EXPECT_TRUE(found);

  // Any allocation or free makes the key stale, pool included.
  UINTN before = key;
  void* p = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  // The size and version outputs are optional. The buffer is reused, so the map must still fit in
  // it after the pool allocation.
  ASSERT_EQ(BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_NE(key, before);
  // Taken again, so that the free is checked on its own and not along with the allocation.
  before = key;
  BS()->FreePool(p);
  ASSERT_EQ(BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_NE(key, before);
  EXPECT_EQ(BS()->FreePages(pages, 3), EFI_SUCCESS);
}

TEST_F(MemoryTest, CopyMemHandlesOverlapInBothDirections) {
  uint8_t up[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The target lies above the source. A plain forward copy would read bytes it had already
  // overwritten and give 1 2 1 2 1 2 1 8.
  BS()->CopyMem(up + 2, up, 5);
  EXPECT_EQ(std::vector<uint8_t>(up, up + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 8}));
  uint8_t down[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The target lies below the source, where a copy from the end backwards would go wrong and give
  // 7 8 6 7 8 6 7 8.
  BS()->CopyMem(down, down + 3, 5);
  EXPECT_EQ(std::vector<uint8_t>(down, down + 8), (std::vector<uint8_t>{4, 5, 6, 7, 8, 6, 7, 8}));
  BS()->CopyMem(nullptr, nullptr, 0);  // Nothing to copy: harmless.
  // The size comes before the value here, unlike in memset. Three bytes are set, so up[3] keeps
  // the 2 from the copy above.
  BS()->SetMem(up, 3, 0xEE);
  EXPECT_EQ(up[2], 0xEE);
  EXPECT_EQ(up[3], 2);

  // With a length that is not zero, a null buffer is reported as a fault and does not crash the
  // host.
  BS()->CopyMem(nullptr, up, 4);
  ExpectFault("CopyMem of 4 bytes with a NULL buffer");
  BS()->SetMem(nullptr, 2, 0);
  ExpectFault("SetMem of 2 bytes with a NULL buffer");
}

TEST_F(MemoryTest, Crc32IsTheStandardOne) {
  UINT32 crc = 0;
  ASSERT_EQ(BS()->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  // The well-known check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc, 0xCBF43926u);
  // The tables carry valid header checksums.
  EFI_TABLE_HEADER header = ST()->Hdr;
  UINT32 stored = header.CRC32;
  header.CRC32 = 0;
  // The checksum is defined with its own field at zero, so it is worked out on a copy and the live
  // table stays as it is.
  EFI_SYSTEM_TABLE copy = *ST();
  copy.Hdr.CRC32 = 0;
  // HeaderSize covers the whole table and not just the header, so the copy has to be the full
  // system table.
  ASSERT_EQ(BS()->CalculateCrc32(&copy, copy.Hdr.HeaderSize, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, stored);
  // Zero length, null data and a null result pointer are each refused.
  EXPECT_EQ(BS()->CalculateCrc32("1", 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CalculateCrc32(nullptr, 1, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CalculateCrc32("1", 1, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zkemu
