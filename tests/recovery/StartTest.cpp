// The recovery driver's start on the emulated machine: what it installs and arms, table-driven
// over the start conditions, and the handlers it leaves behind.
#include <gtest/gtest.h>

#include <functional>

#include "platform/uefi/pi/Pcd.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/RecoveryNotifyHandler.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

const Bytes kCprAllOn = {1, 1, 1, 1};

struct StartCase {
  const char* name;
  std::function<void(RecoveryCoreTest&)> setup;
  bool requestProtocol;
  size_t readyToBootEvents;
  size_t markers;
  size_t tokenFetches;
  size_t endOfDxeEvents;  // token fetch (when the token service is absent) and marker check
};

// The handler refuses every request, so that a request taken up at ready-to-boot ends there
// and the start's own wiring is what these tests see.
void Common(RecoveryCoreTest& t) {
  t.AddService("recovery-notify-handler", "{status: {authorize: EFI_ACCESS_DENIED}}");
  t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, kCprAllOn);
}

const StartCase kStartCases[] = {
    {"Plain", Common, true, 1, 0, 1, 2},
    {"FactoryMode",
     [](RecoveryCoreTest& t) {
       Common(t);
       Bytes flags(26, 0);
       flags[24] = 1;
       t.SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, flags);
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {1});
     },
     false, 0, 0, 0, 1},
    {"TokenServicePresent",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.AddService("token-service-ready");
     },
     true, 1, 0, 1, 1},
    {"CprMissing", [](RecoveryCoreTest& t) { t.AddService("recovery-notify-handler"); }, true, 0, 0, 1, 2},
    // The bytes a short record holds are read; the missing ones count as 0.
    {"CprCutShort",
     [](RecoveryCoreTest& t) {
       t.AddService("recovery-notify-handler");
       t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1, 1});
     },
     true, 1, 0, 1, 2},
    {"PendingTriggerAndNeededWithFastBoot",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.SetRecoveryVariable(u"OsRecoveryPendingTrigger", {2});
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {1});
       t.SetCmos(0x6B, 0x01);
     },
     true, 2, 1, 1, 2},
    {"NeededWithFastBoot",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {1});
       t.SetCmos(0x6B, 0x01);
     },
     true, 1, 1, 1, 2},
    {"NeededWithFastBootKeptByBootState",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {1});
       t.SetCmos(0x6B, 0x01);
       t.AddService("boot-state", "{state: 2}");
     },
     true, 1, 0, 1, 2},
    {"PendingTriggerWithoutFastBoot",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.SetRecoveryVariable(u"OsRecoveryPendingTrigger", {4});
     },
     true, 2, 0, 1, 2},
    {"SystemTableOlderThan2",
     [](RecoveryCoreTest& t) {
       Common(t);
       t.SetRecoveryVariable(u"OsRecoveryPendingTrigger", {2});
       t.SetCmos(0x6B, 0x01);
       t.ST()->Hdr.Revision = (1u << 16) | 10u;
     },
     true, 0, 0, 1, 2},
};

class StartCases : public RecoveryCoreTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCases, ArmsWhatTheConditionsCallFor) {
  const StartCase& c = GetParam();
  c.setup(*this);
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_FALSE(outcome.Reset());
  ASSERT_EQ(outcome.entryStatus.size(), 1u);
  EXPECT_EQ(outcome.entryStatus[0].second, EFI_SUCCESS);

  EXPECT_EQ(Installed(gRecoveryRequestProtocolGuid), c.requestProtocol);
  EXPECT_EQ(GroupEvents(gEfiEventReadyToBootGuid), c.readyToBootEvents);
  EXPECT_EQ(Installs(gRecoveryPendingMarkerGuid), c.markers);
  EXPECT_EQ(CallsOf("recovery-notify-handler", "NotifyGetToken").size(), c.tokenFetches);
  EXPECT_EQ(GroupEvents(gEfiEndOfDxeEventGroupGuid), c.endOfDxeEvents);
  // The UI strings are registered unless the machine is in factory mode.
  EXPECT_EQ(TraceHas(zkemu::TraceKind::Hii, "NewPackageList 09F004D3"), c.requestProtocol);
  // Each ready-to-boot handler closes its own event when it runs; what stays open are the
  // End-of-DXE events, the installation notifications and the companion's.
  EXPECT_EQ(outcome.openEvents, c.endOfDxeEvents + Notifications(gReservedVolumeNameProtocolGuid) +
                                    Notifications(gRecoverySettingsProtocolGuid) +
                                    Notifications(gCompanionProtocolGuid));
}

INSTANTIATE_TEST_SUITE_P(Start, StartCases, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Any allocation of the start may fail: the driver still starts and the machine sees no fault.
TEST_F(RecoveryCoreTest, StartSurvivesEveryFailingAllocation) {
  Common(*this);
  SetRecoveryVariable(u"OsRecoveryNeeded", {1});
  SetRecoveryVariable(u"OsRecoveryPendingTrigger", {1});
  SetCmos(0x6B, 0x01);
  AddService("recovery-settings", "{config-bits: 0x10}");
  AddService("reserved-volume-names", "{install-at: end-of-dxe}");
  for (uint64_t nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    AddService("fault-injection",
               "{boot: " + std::to_string(outcomes.size() + 1) + ", fail-allocation: " + std::to_string(nth) + "}");
    const zkemu::BootOutcome& outcome = Boot();
    ASSERT_EQ(outcome.entryStatus.size(), 1u);
    EXPECT_EQ(outcome.entryStatus[0].second, EFI_SUCCESS);
    EXPECT_FALSE(outcome.Reset());
  }
  EXPECT_GE(Events(zkemu::TraceKind::AllocFail).size(), 5u) << "the failures reached the driver";
}

TEST_F(RecoveryCoreTest, TokenIsFetchedBeforeTheRequestProtocolWhenTheServiceIsReady) {
  Common(*this);
  AddService("token-service-ready");
  Boot();
  const size_t fetch = PositionOf(zkemu::TraceKind::Call, "operation", "NotifyGetToken");
  const size_t install = PositionOf(zkemu::TraceKind::Protocol, "guid", Text(gRecoveryRequestProtocolGuid));
  ASSERT_NE(fetch, SIZE_MAX);
  EXPECT_LT(fetch, install);
}

TEST_F(RecoveryCoreTest, TokenIsFetchedAtEndOfDxeOtherwise) {
  Common(*this);
  Boot();
  const size_t endOfDxe = PositionOf(zkemu::TraceKind::Event, "group", Text(gEfiEndOfDxeEventGroupGuid) /* creation */);
  const std::vector<zkemu::TraceEvent> signals = With(zkemu::TraceKind::Event, "action", "signal-group");
  ASSERT_FALSE(signals.empty());
  const size_t fetch = PositionOf(zkemu::TraceKind::Call, "operation", "NotifyGetToken");
  EXPECT_GT(fetch, signals.front().sequence) << "fetched only when End-of-DXE is signalled";
  EXPECT_LT(endOfDxe, fetch);
}

TEST_F(RecoveryCoreTest, FactoryModeStillChecksTheMarkerRegistersNamesAndArmsTheRepair) {
  Common(*this);
  Bytes flags(26, 0);
  flags[24] = 1;
  SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, flags);
  AddService("unattended-mode");
  AddService("reserved-volume-names");
  Boot();
  EXPECT_EQ(Notifications(gBootOrderRepairTriggerGuid), 1u);
  const std::vector<zkemu::TraceEvent> names = CallsOf("reserved-volume-names", "AddName");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].fields.at("name"), "ZK_AED");
  EXPECT_EQ(names[1].fields.at("name"), "LZ_AED");
  EXPECT_EQ(names[1].fields.at("length"), "7");
  EXPECT_TRUE(CallsOf("recovery-notify-handler", "NotifyGetToken").empty());
}

TEST_F(RecoveryCoreTest, VolumeNamesRegisterAtALaterInstallation) {
  AddService("reserved-volume-names", "{install-at: end-of-dxe}");
  Boot();
  EXPECT_EQ(Notifications(gReservedVolumeNameProtocolGuid), 1u);
  const std::vector<zkemu::TraceEvent> names = CallsOf("reserved-volume-names", "AddName");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_GT(names[0].sequence, With(zkemu::TraceKind::Event, "action", "signal-group").front().sequence);
}

TEST_F(RecoveryCoreTest, VolumeNameFailureOtherThanNotFoundRegistersNoRetry) {
  AddService("reserved-volume-names", "{status: EFI_DEVICE_ERROR}");
  Boot();
  EXPECT_EQ(CallsOf("reserved-volume-names", "AddName").size(), 2u);
  EXPECT_EQ(Notifications(gReservedVolumeNameProtocolGuid), 0u);
}

TEST_F(RecoveryCoreTest, UnattendedModeNeedsANonNullInterface) {
  AddService("unattended-mode", "{null-interface: true}");
  Boot();
  EXPECT_EQ(Notifications(gBootOrderRepairTriggerGuid), 0u);
}

TEST_F(RecoveryCoreTest, EnabledIsPublishedInThePlatformConfiguration) {
  Common(*this);
  SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {0, 1, 1, 1});
  AddService("pcd",
             "{tokens: [{space: \"{4ECDE820-892D-4B17-8609-345CD61E06D2}\", token: 0x2000002B, "
             "type: bool, value: true}]}");
  Boot();
  const std::vector<zkemu::TraceEvent> sets = Events(zkemu::TraceKind::Pcd);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].fields.at("token"), "0x2000002B");
  EXPECT_NE(sets[0].summary.find("bool 0x0"), std::string::npos) << sets[0].summary;
}

// A platform without the entry (OVMF has none) keeps the flag nowhere: setting it anyway is a
// crash in firmware and a fault here (the fixture fails on any). The rest of the start goes on.
class EntryMissing : public RecoveryCoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EntryMissing, EnabledIsNotSet) {
  Common(*this);
  AddService("pcd", GetParam());
  Boot();
  EXPECT_TRUE(Events(zkemu::TraceKind::Pcd).empty());
  EXPECT_EQ(GroupEvents(gEfiEventReadyToBootGuid), 1u) << "the start went on after the entry was not found";
}

INSTANTIATE_TEST_SUITE_P(
    Pcd, EntryMissing,
    ::testing::Values(
        "{}",
        // Neighbours in the right space.
        "{tokens: [{space: \"{4ECDE820-892D-4B17-8609-345CD61E06D2}\", token: 0x2000002A, type: bool, value: true},"
        " {space: \"{4ECDE820-892D-4B17-8609-345CD61E06D2}\", token: 0x2000002C, type: bool, value: true}]}",
        // The number in another space and in the default one.
        "{tokens: [{space: \"{156C508E-5C86-4107-B6A4-4FED9633421F}\", token: 0x2000002B, type: bool, value: true},"
        " {token: 0x2000002B, type: bool, value: true}]}"));

// Fast Boot switched off by another driver's signal: the bit is cleared and the machine reset.
TEST_F(RecoveryCoreTest, FastBootSwitchOffClearsTheBitAndResetsCold) {
  Common(*this);
  SetCmos(0x6B, 0x81);
  Bytes order(104, 0);
  order[77] = 1;
  SetVariable(u"ZK_UefiBootOrder", gZkVendorVariableGuid, 7, order);
  AddService("fast-boot-off-signal");
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(outcome.Reset());
  EXPECT_EQ(*outcome.resetType, EfiResetCold);
  EXPECT_EQ(CmosByte(0x6B), 0x80);
}

// The switch-off is armed only when a boot failure may start a recovery and the maker's boot
// order, read as the 104-byte record every reader takes, carries the setup flag.
TEST_F(RecoveryCoreTest, FastBootSwitchOffIsArmedOnlyWhenBothAskForIt) {
  struct Case {
    const char* name;
    Bytes cpr;
    size_t recordSize;
    uint8_t setupFlag;
    bool armed;
  } cases[] = {
      {"both ask", kCprAllOn, 104, 1, true},
      {"setup flag clear", kCprAllOn, 104, 0, false},
      {"no recovery after a boot failure", {1, 1, 0, 1}, 104, 1, false},
      {"a short record does not ask", {1, 1}, 104, 1, false},
      {"record one byte too long", kCprAllOn, 105, 1, false},
      {"record one byte short", kCprAllOn, 103, 1, false},
  };
  AddService("recovery-notify-handler");
  AddService("fast-boot-off-signal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, c.cpr);
    SetCmos(0x6B, 0x01);
    Bytes order(c.recordSize, 0);
    order[0] = 1;  // one entry
    order[77] = c.setupFlag;
    SetVariable(u"ZK_UefiBootOrder", gZkVendorVariableGuid, 7, order);
    const zkemu::BootOutcome& outcome = Boot();
    EXPECT_EQ(outcome.Reset(), c.armed);
    EXPECT_EQ(CmosByte(0x6B), c.armed ? 0x00 : 0x01);
  }
}

TEST_F(RecoveryCoreTest, PreparationRunsWhenTheConfigurationAsksForIt) {
  struct Case {
    const char* name;
    const char* settings;
    size_t runs;
  } cases[] = {
      {"installed at start", "{config-bits: 0x10}", 1},
      {"installed later", "{config-bits: 0x10, install-at: end-of-dxe}", 1},
      {"flag clear", "{config-bits: 0x08}", 0},
      {"flags fail", "{config-bits: 0x10, status: {GetConfigFlags: EFI_DEVICE_ERROR}}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryCoreTest* t = this;
    t->AddService("recovery-settings", c.settings);
    t->AddService("recovery-prepare-a");
    t->AddService("recovery-prepare-b");
    t->SetRecoveryVariable(u"OsRecoveryNeeded", {1});
    const size_t before = Calls("recovery-prepare-a").size();
    const size_t beforeB = Calls("recovery-prepare-b").size();
    Boot();
    EXPECT_EQ(Calls("recovery-prepare-a").size() - before, c.runs);
    EXPECT_EQ(Calls("recovery-prepare-b").size() - beforeB, c.runs);
  }
}

TEST_F(RecoveryCoreTest, PreparationRunsForAPendingTriggerAlone) {
  AddService("recovery-settings", "{config-bits: 0x10}");
  AddService("recovery-prepare-a");
  SetRecoveryVariable(u"OsRecoveryPendingTrigger", {3});
  Boot();
  EXPECT_EQ(Calls("recovery-prepare-a").size(), 1u);
}

// Both protocols appear inside an End-of-DXE handler (TPL_CALLBACK) that runs before the driver's
// own End-of-DXE token fetch: the TPL_NOTIFY preparation runs within the installation, the
// TPL_CALLBACK volume-name registration only after the handlers queued before it.
TEST_F(RecoveryCoreTest, InstallationNotificationsRunAtTheirLevels) {
  AddService("recovery-notify-handler");
  SetRecoveryVariable(u"OsRecoveryNeeded", {1});
  AddService("recovery-settings", "{config-bits: 0x10, install-at: end-of-dxe}");
  AddService("reserved-volume-names", "{install-at: end-of-dxe}");
  Boot();
  const size_t fetch = PositionOf(zkemu::TraceKind::Call, "operation", "NotifyGetToken");
  const size_t flags = PositionOf(zkemu::TraceKind::Call, "operation", "GetConfigFlags");
  const size_t names = PositionOf(zkemu::TraceKind::Call, "operation", "AddName");
  ASSERT_NE(fetch, SIZE_MAX);
  ASSERT_NE(flags, SIZE_MAX);
  ASSERT_NE(names, SIZE_MAX);
  EXPECT_LT(flags, fetch) << "the preparation handler runs at TPL_NOTIFY";
  EXPECT_GT(names, fetch) << "the volume-name handler runs at TPL_CALLBACK";
}

TEST_F(RecoveryCoreTest, NoPreparationWithoutARequest) {
  AddService("recovery-settings", "{config-bits: 0x10}");
  AddService("recovery-prepare-a");
  Boot();
  EXPECT_TRUE(Calls("recovery-prepare-a").empty());
  EXPECT_TRUE(CallsOf("recovery-settings", "GetConfigFlags").empty());
}

// The End-of-DXE marker check sets the flag only when no recovery was taken up in this boot, and
// every later notification carries it.
TEST_F(RecoveryCoreTest, MarkerAbsentFlagIsSentAfterEndOfDxe) {
  struct Case {
    const char* name;
    bool markerInstalled;
    const char* flag;
  } cases[] = {{"marker absent", false, "1"}, {"marker installed", true, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Common(*this);
    SetRecoveryVariable(u"OsRecoveryNeeded", {static_cast<uint8_t>(c.markerInstalled ? 1 : 0)});
    SetCmos(0x6B, 0x01);  // Fast Boot: a needed recovery installs the marker
    plan.drivers = {"RecoveryStartProbe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    Boot();
    ASSERT_EQ(Installs(gRecoveryPendingMarkerGuid) != 0, c.markerInstalled);
    void* interface = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&gRecoveryCoreProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    const size_t before = CallsOf("recovery-notify-handler", "NotifyStarted").size();
    static_cast<RecoveryCoreProbeProtocol*>(interface)->SendNotification(NotifyStarted, nullptr, 1);
    const std::vector<zkemu::TraceEvent> sent = CallsOf("recovery-notify-handler", "NotifyStarted");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().fields.at("marker-absent"), c.flag);
  }
}

TEST_F(RecoveryCoreTest, MarkerAbsentFlagTravelsInNotifications) {
  // The token fetch at End-of-DXE runs before the marker check (both TPL_CALLBACK, created in
  // that order), so it carries the flag as 0; a later notification would carry 1.
  Common(*this);
  Boot();
  const std::vector<zkemu::TraceEvent> fetch = CallsOf("recovery-notify-handler", "NotifyGetToken");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].fields.at("marker-absent"), "0");
  EXPECT_EQ(fetch[0].fields.at("data"), "zero");
}

}  // namespace
}  // namespace zk::recovery::testing
