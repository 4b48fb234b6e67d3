/*
 * Checks the pool helpers through the booted probe module and the plain memory routines by direct
 * call, without a machine.
 */
#include <gtest/gtest.h>

#include "platform/lib/Memory.h"
#include "tests/platform/PlatformProbeFixture.h"

namespace {

using PoolTest = zk::testing::PlatformProbeTest;

TEST_F(PoolTest, AllocationHelpers) {
  const UINT8 source[5] = {1, 2, 3, 4, 5};
  auto copy = Own(static_cast<UINT8*>(Probe().AllocateCopyPool(sizeof(source), source)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(zk::CompareMem(copy.get(), source, sizeof(source)), 0);
  // The machine fills fresh pool with a pattern, so zeroing is observable.
  auto zeroed = Own(static_cast<UINT8*>(Probe().AllocateZeroPool(64)));
  ASSERT_TRUE(zeroed);
  EXPECT_TRUE(zk::IsZeroBuffer(zeroed.get(), 64));

  EXPECT_EQ(Probe().AllocateCopyPool(0, source), nullptr);
  EXPECT_EQ(Probe().AllocateCopyPool(4, nullptr), nullptr);
  // The same size and source succeeded at the top of the test, so only the forced failure explains
  // this null.
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().AllocateCopyPool(sizeof(source), source), nullptr);
  Probe().FreePool(nullptr);  // ignored, not a fault
}

TEST(PoolMemoryTest, ZeroLengthMemoryOperationsIgnoreTheirPointers) {
  zk::CopyMem(nullptr, nullptr, 0);
  zk::SetMem(nullptr, 0, 0xFF);
  zk::ZeroMem(nullptr, 0);
  EXPECT_EQ(zk::CompareMem(nullptr, nullptr, 0), 0);
  // Overlapping copies keep their bytes.
  UINT8 bytes[6] = {1, 2, 3, 4, 5, 6};
  // Source and destination share bytes 2 and 3. A byte-by-byte forward copy would overwrite them
  // before reading them and leave 2 in the last place.
  zk::CopyMem(bytes + 2, bytes, 4);
  EXPECT_EQ(bytes[5], 4);
}

}  // namespace
