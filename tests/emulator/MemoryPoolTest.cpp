// The memory of one boot as an object of its own: what the machine relies on when it composes
// it (the platform's set-up kept out of fault injection and the drivers' balance, the reset
// between boots, the map key).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/bootsvc/MemoryPool.h"
#include "emulator/machine/EmulatedMachine.h"

namespace zkemu {
namespace {

class MemoryPoolTest : public ::testing::Test {
 protected:
  void* Pool(size_t size) {
    void* p = nullptr;
    EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    return p;
  }

  EmulatedMachine machine;  // Only where faults and the trace go.
  VirtualClock clock;
  BootOrdinals ordinals;
  EventQueue events{machine, clock, ordinals};
  MemoryPool memory{machine, events};
};

TEST_F(MemoryPoolTest, ThePlatformsSetUpIsNeitherCountedForInjectionNorInTheDriversBalance) {
  memory.BeginPlatformSetUp();
  memory.FailAllocation(1);
  void* platform = Pool(100);  // Not counted: the injected failure waits for the drivers.
  memory.BeginDriverDispatch();
  EXPECT_EQ(memory.DriverPoolBalance(), 0);
  EXPECT_EQ(memory.PoolBalance(), 100);

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(memory.AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, nullptr);
  void* driver = Pool(40);
  EXPECT_EQ(memory.DriverPoolBalance(), 40);
  EXPECT_EQ(memory.stats().poolByType.at(EfiBootServicesData), 140);
  EXPECT_EQ(memory.FreePool(driver), EFI_SUCCESS);
  EXPECT_EQ(memory.DriverPoolBalance(), 0);
  EXPECT_EQ(memory.FreePool(platform), EFI_SUCCESS);
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(MemoryPoolTest, EveryAllocationAndFreeMovesTheMapKey) {
  const uint64_t start = memory.MapKey();
  void* p = Pool(16);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePages(pages, 2), EFI_SUCCESS);
  ASSERT_EQ(memory.FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(memory.MapKey(), start + 4);
}

TEST_F(MemoryPoolTest, ResetReleasesTheBootAndForgetsItsBlocks) {
  memory.BeginDriverDispatch();
  void* p = Pool(32);
  auto* table = static_cast<uint8_t*>(memory.AllocateBootMemory(64));
  EXPECT_EQ(std::vector<uint8_t>(table, table + 64), std::vector<uint8_t>(64, 0)) << "boot memory is zeroed";
  EFI_PHYSICAL_ADDRESS first = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &first), EFI_SUCCESS);

  memory.Reset();
  EXPECT_EQ(memory.PoolBalance(), 0);
  EXPECT_EQ(memory.stats().pagesHeld, 0u);
  EXPECT_FALSE(memory.OwnsPool(p));
  EFI_PHYSICAL_ADDRESS again = 0;
  ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &again), EFI_SUCCESS);
  EXPECT_EQ(again, first) << "the next boot gets the same addresses";
  // A pointer of the last boot is unknown to this one, not a double free of it.
  EXPECT_EQ(memory.FreePool(p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{"FreePool of an unknown pointer"});
  machine.ClearFaults();
}

TEST_F(MemoryPoolTest, PoolGivenBackWithAWatchedSecretInItIsAFaultThatDoesNotShowTheSecret) {
  const std::u16string secret = u"Wh1sper!";
  std::vector<uint8_t> bytes(secret.size() * 2);
  std::memcpy(bytes.data(), secret.data(), bytes.size());
  memory.WatchSecret(bytes);

  void* wiped = Pool(64);
  std::memcpy(static_cast<uint8_t*>(wiped) + 10, bytes.data(), bytes.size());
  std::memset(wiped, 0, 64);
  ASSERT_EQ(memory.FreePool(wiped), EFI_SUCCESS);
  EXPECT_TRUE(machine.Faults().empty());

  void* freed = Pool(64);
  std::memcpy(static_cast<uint8_t*>(freed) + 10, bytes.data(), bytes.size());
  void* leaked = Pool(32);
  std::memcpy(leaked, bytes.data(), bytes.size());
  ASSERT_EQ(memory.FreePool(freed), EFI_SUCCESS);
  memory.Reset();  // the end of the boot discards what is still held
  ASSERT_EQ(machine.Faults().size(), 2u);
  EXPECT_NE(machine.Faults()[0].find("pool freed with an entered password in it"), std::string::npos);
  EXPECT_NE(machine.Faults()[1].find("discarded at the end of the boot"), std::string::npos);
  for (const std::string& fault : machine.Faults()) {
    EXPECT_EQ(fault.find("Wh1sper"), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace zkemu
