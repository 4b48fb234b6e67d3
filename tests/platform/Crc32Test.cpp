#include "platform/lib/Crc32.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

// The check value of the IEEE 802.3 CRC, which GPT headers, their arrays and table headers carry.
TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

}  // namespace
}  // namespace zk
