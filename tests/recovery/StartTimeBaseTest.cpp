// The time base of the library start-up: from the firmware's HOB, else measured against the
// PM timer with interrupts disabled and restored, else against Stall.
#include <gtest/gtest.h>

#include "emulator/platform/HostCpu.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

TEST_F(RecoveryCoreTest, TimeBaseComesFromItsHob) {
  AddService("hob-list", "{guids: [{guid: '{3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA}', data: {int: 1234567, width: 8}}]}");
  UINT64 ticks = 0;
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) { ticks = probe->TicksPerSecond(); });
  EXPECT_EQ(ticks, 1234567u);
}

TEST_F(RecoveryCoreTest, TimeBaseIsMeasured) {
  struct Case {
    const char* name;
    bool pmTimer;
    uint64_t hz;
  } cases[] = {{"against the PM timer", true, 2400000000}, {"against Stall", false, 1800000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pmTimer) {
      RemoveService("pm-timer");
    }
    AddService("host-cpu", "{tsc-hz: " + std::to_string(c.hz) + "}");
    UINT64 ticks = 0;
    bool interrupts = false;
    BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
      ticks = probe->TicksPerSecond();
      interrupts = zkemu::HostCpuService::Active()->InterruptsEnabled();
    });
    EXPECT_NEAR(static_cast<double>(ticks), static_cast<double>(c.hz), c.hz * (c.pmTimer ? 0.008 : 0.02));
    if (c.pmTimer) {
      // The TSC ticks of 363 PM-timer ticks (1/9861 s), times 9861: 10,000 would be 1.4 % off,
      // which the tolerance alone cannot always tell.
      EXPECT_EQ(ticks % 9861, 0u) << ticks;
    }
    EXPECT_TRUE(interrupts) << "the interrupt state is restored";
  }
}

}  // namespace
}  // namespace zk::recovery::testing
