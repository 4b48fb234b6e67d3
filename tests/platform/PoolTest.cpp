#include <gtest/gtest.h>

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "tests/platform/FakeBootServices.h"

namespace {

TEST(PoolTest, AllocationHelpers) {
  zktest::FakeBootServices boot;
  const UINT8 source[5] = {1, 2, 3, 4, 5};
  zk::PoolPtr<UINT8> copy(static_cast<UINT8*>(zk::AllocateCopyPool(sizeof(source), source)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(zk::CompareMem(copy.Get(), source, sizeof(source)), 0);
  // The fake poisons fresh pool, so zeroing is observable.
  zk::PoolPtr<UINT8> zeroed(static_cast<UINT8*>(zk::AllocateZeroPool(64)));
  EXPECT_TRUE(zk::IsZeroBuffer(zeroed.Get(), 64));

  EXPECT_EQ(zk::AllocateCopyPool(0, source), nullptr);
  EXPECT_EQ(zk::AllocateCopyPool(4, nullptr), nullptr);
  boot.FailAllocation(1);
  EXPECT_EQ(zk::AllocateCopyPool(sizeof(source), source), nullptr);
  zk::FreePool(nullptr);  // ignored, not a fault
}

TEST(PoolTest, ZeroLengthMemoryOperationsIgnoreTheirPointers) {
  zk::CopyMem(nullptr, nullptr, 0);
  zk::SetMem(nullptr, 0, 0xFF);
  zk::ZeroMem(nullptr, 0);
  EXPECT_EQ(zk::CompareMem(nullptr, nullptr, 0), 0);
  // Overlapping copies keep their bytes.
  UINT8 bytes[6] = {1, 2, 3, 4, 5, 6};
  zk::CopyMem(bytes + 2, bytes, 4);
  EXPECT_EQ(bytes[5], 4);
}

}  // namespace
