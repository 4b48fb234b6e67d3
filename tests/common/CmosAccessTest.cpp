/*
 * Writes CMOS bytes through the probe and checks them both through the probe and straight in the
 * emulated bank, so the read routine is not the only witness. The parameterized cases show that a
 * write inside 0x10 to 0x5D also renews the checksum at 0x5E and 0x5F, while a write outside
 * leaves it alone.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/CmosAccess.h"
#include "emulator/platform/Cmos.h"
#include "tests/common/MachineFixture.h"

namespace zk::common {
namespace {

// Bytes chosen so the sum over 0x10..0x5D exceeds 0xFF (the high byte matters), and a stored
// checksum that is wrong for them (so a rewrite and its absence both show).
constexpr const char* kCmos = R"({0x10: 0xF0, 0x2A: 0x99, 0x5D: 0x80, 0x5E: 0xAA, 0x5F: 0x55, 0x6B: 0x00})";

class CmosAccessTest : public zk::testing::MachineFixture {
 protected:
  void SetUp() override { Start({{"host-cpu", "{}"}, {"cmos", kCmos}}); }
  zkemu::CmosService& Bank() { return *Part<zkemu::CmosService>(1); }
  // At most 78 * 0xFF = 19890, so the 16-bit sum cannot wrap.
  uint16_t SumOfRange() {
    uint16_t sum = 0;
    for (int i = 0x10; i <= 0x5D; ++i)
      sum = static_cast<uint16_t>(sum + Bank().Byte(static_cast<uint8_t>(i)));
    return sum;
  }
};

struct WriteCase {
  uint8_t index;
  bool rewritesChecksum;
};

class CmosWriteTest : public CmosAccessTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CmosWriteTest, ChecksumFollowsOnlyTheCoveredRange) {
  const WriteCase c = GetParam();
  Probe().WriteCmos(c.index, 0x3C);
  EXPECT_EQ(Bank().Byte(c.index), 0x3C);
  EXPECT_EQ(Probe().ReadCmos(c.index), 0x3C);
  if (c.rewritesChecksum) {
    const uint16_t sum = SumOfRange();
    // If the unlisted bytes are zero, writing 0x3C to 0x2A gives 0xF0 + 0x3C + 0x80 = 0x1AC: 0x01
    // goes to 0x5E, 0xAC to 0x5F.
    ASSERT_GT(sum, 0xFF);
    EXPECT_EQ(Bank().Byte(0x5E), sum >> 8) << "high byte at 0x5E";
    EXPECT_EQ(Bank().Byte(0x5F), sum & 0xFF) << "low byte at 0x5F";
  } else {
    // A write to a checksum byte itself leaves 0x3C there, so only the other byte must keep its
    // old value.
    if (c.index != 0x5E) {
      EXPECT_EQ(Bank().Byte(0x5E), 0xAA);
    }
    if (c.index != 0x5F) {
      EXPECT_EQ(Bank().Byte(0x5F), 0x55);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Indices, CmosWriteTest,
                         ::testing::Values(WriteCase{0x0F, false}, WriteCase{0x10, true}, WriteCase{0x2A, true},
                                           WriteCase{0x5D, true}, WriteCase{0x5E, false}, WriteCase{0x6B, false},
                                           WriteCase{0xFF, false}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Index%02X", info.param.index);
                           return std::string(name);
                         });

TEST_F(CmosAccessTest, FastBootBitSurvivesAReset) {
  Probe().WriteCmos(kCmosFastBootIndex, kCmosFastBootBit);
  // The probe is loaded afresh here, so the bit can only come back from the bank.
  NewBoot();
  EXPECT_EQ(Probe().ReadCmos(kCmosFastBootIndex), kCmosFastBootBit);
}

}  // namespace
}  // namespace zk::common
