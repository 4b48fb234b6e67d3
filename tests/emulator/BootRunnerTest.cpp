// Boots of a probe driver module: fresh driver state at every boot, phases signalled in order,
// a reset ending the boot wherever it happens, and the end-of-boot audit.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

constexpr EFI_GUID kProbeGuid = {0x6D1A5F2E, 0x3B7C, 0x4E11, {0x9A, 0x55, 0x21, 0x0C, 0x7E, 0x42, 0x19, 0x8B}};

class BootRunnerTest : public testing::BootFixture {
 protected:
  BootRunnerTest() { plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so"}; }

  uint32_t Entries() {
    auto v = Variable(u"ProbeEntries", kProbeGuid);
    EXPECT_TRUE(v.has_value());
    uint32_t n = 0;
    if (v && v->data.size() == 4) {
      std::memcpy(&n, v->data.data(), 4);
    }
    return n;
  }
  void ResetAt(const std::string& phase) {
    std::vector<uint8_t> data;
    for (char c : phase) {
      data.push_back(static_cast<uint8_t>(c));
      data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
    SetVariable(u"ProbeResetAt", kProbeGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
  }
};

// Firmware gives every loaded image its own driver-wide state, also two images of one file.
TEST_F(BootRunnerTest, AModuleLoadedTwiceInOneBootStartsWithFreshState) {
  plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so", DriverDirectory() + "/test/ProbeDriver.so"};
  const BootOutcome& outcome = Boot();
  ASSERT_EQ(outcome.entryStatus.size(), 2u);
  EXPECT_EQ(outcome.entryStatus[1].second, EFI_SUCCESS);
  EXPECT_EQ(Entries(), 1u) << "the second image counted the first one's entry";
}

TEST_F(BootRunnerTest, EveryBootStartsTheDriverWithFreshState) {
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE(boot);
    const BootOutcome& outcome = Boot();
    EXPECT_EQ(outcome.boot, static_cast<uint32_t>(boot));
    ASSERT_EQ(outcome.entryStatus.size(), 1u);
    EXPECT_EQ(outcome.entryStatus[0].first, "ProbeDriver");
    EXPECT_EQ(outcome.entryStatus[0].second, EFI_SUCCESS);
    EXPECT_EQ(outcome.reachedPhase, BootPhase::Done);
    EXPECT_FALSE(outcome.Reset());
    // A driver-wide counter that survived the previous boot would read 2.
    EXPECT_EQ(Entries(), 1u);
    EXPECT_TRUE(Variable(u"ProbeSawEndOfDxe", kProbeGuid).has_value());
    EXPECT_TRUE(Variable(u"ProbeSawReadyToBoot", kProbeGuid).has_value());
    // The driver keeps 64 bytes and its End-of-DXE event until the reset; it closed the other.
    EXPECT_EQ(outcome.poolBalance, 64);
    EXPECT_EQ(outcome.openEvents, 1u);
  }
}

TEST_F(BootRunnerTest, ResetEndsTheBootWhereverItHappens) {
  struct Case {
    const char* phase;
    BootPhase reached;
    bool sawEndOfDxe;
    bool sawReadyToBoot;
  };
  const Case cases[] = {
      {"entry", BootPhase::DriverDispatch, false, false},
      {"end-of-dxe", BootPhase::EndOfDxe, true, false},
      {"ready-to-boot", BootPhase::ReadyToBoot, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ResetAt(c.phase);
    const BootOutcome& outcome = Boot();
    ASSERT_TRUE(outcome.Reset());
    EXPECT_EQ(*outcome.resetType, EfiResetWarm);
    EXPECT_EQ(outcome.reachedPhase, c.reached);
    EXPECT_EQ(Variable(u"ProbeSawEndOfDxe", kProbeGuid).has_value(), c.sawEndOfDxe);
    EXPECT_EQ(Variable(u"ProbeSawReadyToBoot", kProbeGuid).has_value(), c.sawReadyToBoot);
    // The non-volatile request was deleted before the reset and stays deleted.
    EXPECT_FALSE(Variable(u"ProbeResetAt", kProbeGuid).has_value());
    // After the reset the machine boots normally, volatile marks of the old boot gone.
    const BootOutcome& next = Boot();
    EXPECT_FALSE(next.Reset());
    EXPECT_EQ(next.reachedPhase, BootPhase::Done);
    EXPECT_EQ(Entries(), 1u);
  }
  EXPECT_EQ(Resets().size(), 3u);
}

TEST_F(BootRunnerTest, FailedEntryAndMissingModuleAreReportedNotFatal) {
  machine.FailAllocation(1);  // The probe's one allocation at entry.
  plan.drivers.push_back("/nonexistent/Missing.so");
  const BootOutcome& outcome = Boot();
  ASSERT_EQ(outcome.entryStatus.size(), 2u);
  EXPECT_EQ(outcome.entryStatus[0].second, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(outcome.entryStatus[1].second, EFI_LOAD_ERROR);
  EXPECT_EQ(outcome.reachedPhase, BootPhase::Done);
  EXPECT_TRUE(TraceHas(TraceKind::Image, "unload"));  // The failed driver's image went away.
}

TEST_F(BootRunnerTest, ScenarioFaultSwitchesReachTheDriver) {
  // The probe's first variable write is its entry count; its first allocation its state.
  AddService("fault-injection", "{boot: 2, fail-variable-write: 1, variable-write-status: EFI_DEVICE_ERROR}");
  EXPECT_EQ(Boot().entryStatus[0].second, EFI_SUCCESS);  // Boot 1: not armed.
  EXPECT_TRUE(Variable(u"ProbeEntries", kProbeGuid));
  Boot();
  EXPECT_FALSE(Variable(u"ProbeEntries", kProbeGuid));
  EXPECT_TRUE(TraceHas(TraceKind::Variable, "ProbeEntries"));

  AddService("fault-injection", "{boot: 3, fail-allocation: 1}");
  EXPECT_EQ(Boot().entryStatus[0].second, EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace zkemu
