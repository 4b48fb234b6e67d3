// The policy predicates on the emulated machine: defaults for whatever is missing, and the
// answers of the vendor services they consult.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/RecoveryVariables.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

// Boots the probe on an emulated machine and checks the policy answers, which come back as one
// word with a bit for each predicate. Each row of kPolicyCases prepares variables, services or
// CMOS bytes, and the parameterized test boots, reads the word and compares the bits the row
// names. Two separate tests follow for fast boot, where the order of the checks and the argument
// of a service call matter. The setup has to be done before the boot.
Bytes FactoryConfigWithCode() {
  Bytes data(500, 0);
  const char16_t codes[] = u"abqVzz";
  // Copies the six letters and leaves out the terminator. The code "qV" sits at index 2, an even
  // position that the scan examines, and the high bytes can stay zero because the letters are
  // ASCII.
  for (size_t i = 0; i < 6; ++i) {
    data[2 * i] = static_cast<uint8_t>(codes[i]);
  }
  return data;
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters and digits.
struct PolicyCase {
  const char* name;
  std::function<void(RecoveryCoreTest&)> setup;
  UINT32 expected;  // bits of the predicates that must be TRUE
  // Bits outside this mask may have any value, so a row needs to state only what its setup is
  // about.
  UINT32 checked;   // bits compared
};

// The three answers that depend on the embedded recovery device.
constexpr UINT32 kAed = ProbeAedAllowed | ProbeAedActive | ProbeEmbeddedAllowed;

// The first row compares all 32 bits: with nothing stored and no services, only the three
// "allowed" answers are TRUE. The other rows change one condition each and look at the bits it
// affects.
const PolicyCase kPolicyCases[] = {
    {"NothingStored", [](RecoveryCoreTest&) {}, ProbeAedAllowed | ProbeNetworkAllowed | ProbeEmbeddedAllowed,
     0xFFFFFFFF},
    {"AedFlagsAbsentDevicePresent", [](RecoveryCoreTest& t) { t.AddService("embedded-recovery-device"); }, kAed, kAed},
    {"AedFlagsZero",
     [](RecoveryCoreTest& t) {
       t.AddService("embedded-recovery-device");
       // A flags byte of 0 turns off all three answers although the device is present. With the
       // variable absent, as in the row before, all three are TRUE.
       t.SetVariable(u"AEDFactoryConfigFlags", gAedFactoryConfigVariableGuid, 7, {0});
     },
     0, kAed},
    {"DeviceNotPresent", [](RecoveryCoreTest& t) { t.AddService("embedded-recovery-device", "{present: false}"); },
     ProbeAedAllowed | ProbeEmbeddedAllowed, kAed},
    {"SettingsForbidEmbedded", [](RecoveryCoreTest& t) { t.AddService("recovery-settings", "{config-bits: 0x02}"); },
     ProbeAedAllowed, ProbeAedAllowed | ProbeEmbeddedAllowed},
    {"SettingsAllowEmbedded", [](RecoveryCoreTest& t) { t.AddService("recovery-settings", "{config-bits: 0x08}"); },
     ProbeAedAllowed | ProbeEmbeddedAllowed, ProbeAedAllowed | ProbeEmbeddedAllowed},
    {"SettingsFlagsFail",
     [](RecoveryCoreTest& t) { t.AddService("recovery-settings", "{status: {GetConfigFlags: EFI_DEVICE_ERROR}}"); },
     ProbeEmbeddedAllowed, ProbeEmbeddedAllowed},
    {"NetworkOff",
     [](RecoveryCoreTest& t) {
       // The second byte is the only zero in the record, and it is enough to turn the network off.
       t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1, 0, 1, 1});
     },
     0, ProbeNetworkAllowed},
    // The stored bytes of a short record count; those missing count as 0.
    {"CprCutShortKeepsItsStoredByte",
     [](RecoveryCoreTest& t) {
       t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1, 0});
     },
     0, ProbeNetworkAllowed},
    {"CprOfOneByteCountsTheRestAsZero",
     [](RecoveryCoreTest& t) {
       // The missing second byte counts as 0, so the network is off. That is the opposite of
       // having no variable at all, which leaves the network allowed.
       t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1});
     },
     0, ProbeNetworkAllowed},
    {"FactoryFlagsTooShort",
     [](RecoveryCoreTest& t) { t.SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, Bytes(24, 1)); }, 0,
     ProbeFactoryMode},
    {"FactoryFlagsShortButEnough",
     [](RecoveryCoreTest& t) { t.SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, Bytes(25, 1)); },
     ProbeFactoryMode, ProbeFactoryMode},
    {"AndroidBuildIsFactoryModeWithoutFlags",
     [](RecoveryCoreTest& t) {
       // Support set to 1 and the feature code together make an Android build, and that alone
       // gives factory mode, without any FactoryConfigFlags.
       t.SetVariable(u"AndroidSupport", gZkVendorVariableGuid, 7, {1});
       t.SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, 7, FactoryConfigWithCode());
     },
     ProbeHasFactoryFeature | ProbeAndroidBuild | ProbeFactoryMode,
     ProbeHasFactoryFeature | ProbeAndroidBuild | ProbeFactoryMode},
    {"AndroidBuildIsFactoryModeWithFlagsClear",
     [](RecoveryCoreTest& t) {
       t.SetVariable(u"AndroidSupport", gZkVendorVariableGuid, 7, {1});
       t.SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, 7, FactoryConfigWithCode());
       // Byte 24 is zero, which by itself would mean no factory mode. The Android build still
       // decides.
       t.SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, Bytes(26, 0));
     },
     ProbeAndroidBuild | ProbeFactoryMode, ProbeAndroidBuild | ProbeFactoryMode},
    {"AndroidSupportNotOne",
     [](RecoveryCoreTest& t) {
       // Only the value 1 counts as support. The feature code is still found, but no Android build
       // or factory mode follows from it.
       t.SetVariable(u"AndroidSupport", gZkVendorVariableGuid, 7, {2});
       t.SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, 7, FactoryConfigWithCode());
     },
     ProbeHasFactoryFeature, ProbeHasFactoryFeature | ProbeAndroidBuild | ProbeFactoryMode},
    {"FastBootBitClear", [](RecoveryCoreTest& t) { t.SetCmos(0x6B, 0xFE); }, 0, ProbeFastBoot},
    {"FastBootWithoutBootState", [](RecoveryCoreTest& t) { t.SetCmos(0x6B, 0x01); }, ProbeFastBoot, ProbeFastBoot},
    {"FastBootKept",
     [](RecoveryCoreTest& t) {
       // Bit 0 of CMOS byte 0x6B asks for fast boot. Boot state 1 leaves it in effect, while state
       // 5 in the next row ends it.
       t.SetCmos(0x6B, 0x01);
       t.AddService("boot-state", "{state: 1}");
     },
     ProbeFastBoot, ProbeFastBoot},
    {"FastBootEndedByBootState",
     [](RecoveryCoreTest& t) {
       t.SetCmos(0x6B, 0x01);
       t.AddService("boot-state", "{state: 5}");
     },
     0, ProbeFastBoot},
    {"BootStateFails",
     [](RecoveryCoreTest& t) {
       t.SetCmos(0x6B, 0x01);
       // The service fails, so its state isn't used and the CMOS bit stands.
       t.AddService("boot-state", "{state: 0, status: EFI_DEVICE_ERROR}");
     },
     ProbeFastBoot, ProbeFastBoot},
    {"Unattended", [](RecoveryCoreTest& t) { t.AddService("unattended-mode"); }, ProbeUnattended, ProbeUnattended},
    {"AttendedMode", [](RecoveryCoreTest& t) { t.AddService("unattended-mode", "{active: false}"); }, 0,
     ProbeUnattended},
    {"NeededAndPending",
     [](RecoveryCoreTest& t) {
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {2, 0});
       t.SetRecoveryVariable(u"OsRecoveryPendingTrigger", {3});
     },
     ProbeRecoveryNeeded | ProbePendingTrigger, ProbeRecoveryNeeded | ProbePendingTrigger},
    {"NeededZero",
     [](RecoveryCoreTest& t) {
       // The first byte is 0, and the 1 behind it doesn't make recovery needed.
       t.SetRecoveryVariable(u"OsRecoveryNeeded", {0, 1});
     },
     0, ProbeRecoveryNeeded},
};

class PolicyCases : public RecoveryCoreTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyCases, Predicates) {
  const PolicyCase& c = GetParam();
  c.setup(*this);
  UINT8 type = 0;
  UINT32 bits = 0;
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) { bits = probe->Predicates(&type); });
  // Both sides are masked, so that an expected bit outside the mask can't make a row fail.
  EXPECT_EQ(bits & c.checked, c.expected & c.checked) << std::hex << "bits 0x" << bits;
  // Only one row stores a trigger, and its value is 3.
  if ((bits & ProbePendingTrigger) != 0) {
    EXPECT_EQ(type, 3);
  }
}

// Without this generator the tests would be numbered instead of carrying the names of their rows.
INSTANTIATE_TEST_SUITE_P(Policy, PolicyCases, ::testing::ValuesIn(kPolicyCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST_F(RecoveryCoreTest, FastBootIsNotInEffectOnceTheMarkerExists) {
  SetCmos(0x6B, 0x01);
  AddService("boot-state", "{state: 1}");
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    EXPECT_NE(probe->Predicates(nullptr) & ProbeFastBoot, 0u);
    EFI_HANDLE handle = nullptr;
    // The marker is installed in the same boot, after fast boot was seen in effect, so nothing but
    // the marker can explain the change.
    ASSERT_EQ(machine.InstallProtocol(&handle, gRecoveryPendingMarkerGuid, nullptr), EFI_SUCCESS);
    // Taken after the first query, which did ask the service. An equal count later proves that the
    // second one didn't.
    const size_t asked = CallsOf("boot-state", "GetState").size();
    EXPECT_EQ(probe->Predicates(nullptr) & ProbeFastBoot, 0u);
    EXPECT_EQ(CallsOf("boot-state", "GetState").size(), asked) << "the marker decides before the boot state";
  });
}

TEST_F(RecoveryCoreTest, BootStateIsAskedWithItsPreset) {
  SetCmos(0x6B, 0x01);
  AddService("boot-state", "{state: 1}");
  BootProbeAndRun([](RecoveryCoreProbeProtocol* probe) { probe->Predicates(nullptr); });
  // The service is set to state 1, so the 5 comes from the caller. It is the same value that ends
  // fast boot in the table above.
  EXPECT_EQ(CallsOf("boot-state", "GetState").at(0).fields.at("preset"), "5");
}

}  // namespace
}  // namespace zk::recovery::testing
