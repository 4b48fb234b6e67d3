// The setup driver's start on the emulated machine: the registrations and protocols it leaves,
// the flag variables it writes, PlatformSupport at start and at End of DXE, and the start that
// keeps what it installed when a registration fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/hii/HiiDatabase.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/vendor/SetupLookupProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/forms/FormSets.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;
// Without the non-volatile bit. The tests compare attributes for equality, so a flag variable
// written to persistent storage fails them.
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Boots an emulated machine with the setup driver as the planned driver. Services, variables and
// plan changes have to be in place before Boot(). AddService and SetVariable are made public
// because the case tables prepare the machine from lambdas and free functions outside the class.
class SetupStartTest : public zkemu::testing::BootFixture {
 public:
  SetupStartTest() {
    plan.drivers = {"SetupFormsDxe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
  }
  using BootFixture::AddService;
  using BootFixture::SetVariable;

  // A missing variable fails the test and gives an empty result, so comparisons of the whole
  // content still run and show what was expected.
  Bytes Vendor(const std::u16string& name) {
    auto v = Variable(name, gZkVendorVariableGuid);
    EXPECT_TRUE(v.has_value()) << "no variable";
    return v ? v->data : Bytes{};
  }
  // A driver that never started is reported as such, and the returned error also fails the
  // caller's comparison with success.
  static EFI_STATUS EntryStatus(const zkemu::BootOutcome& outcome) {
    for (const auto& [name, status] : outcome.entryStatus) {
      if (name == "SetupFormsDxe") {
        return status;
      }
    }
    ADD_FAILURE() << "SetupFormsDxe did not start";
    return EFI_ABORTED;
  }
  zkemu::HiiDatabaseService& Hii() { return *FindService<zkemu::HiiDatabaseService>("hii"); }
  // Null when no such protocol is installed. The interface belongs to the driver that installed
  // it, so the caller must not free it.
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    return EFI_ERROR(BS()->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
  }
  // A 500-byte FactoryConfig holding code at character index at (0 stands for "nothing here").
  static Bytes FactoryConfig(const std::u16string& code, size_t at, size_t size = 500) {
    Bytes data(size, 0);
    // The filler is non-zero, so the text neither starts with a zero character nor ends early.
    // Replacing as many characters as the code has keeps the length at size / 2.
    std::u16string text(size / 2, u'x');
    text.replace(at, code.size(), code);
    for (size_t i = 0; i < size / 2; ++i) {
      // Characters are stored low byte first: a 'c' at index 244 puts 0x63 in byte 488 and 0 in
      // byte 489.
      data[2 * i] = static_cast<uint8_t>(text[i]);
      data[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return data;
  }
  static Bytes Features() {
    Bytes f(32);
    for (size_t i = 0; i < f.size(); ++i) {
      // Values 0x40 to 0x5F: each byte is distinct and non-zero, so a byte copied from the wrong
      // index or not copied at all shows in the comparison.
      f[i] = static_cast<uint8_t>(0x40 + i);
    }
    return f;
  }
  // Serves two purposes: readable differences when a comparison fails, and the byte list in the
  // configuration of the platform-features service.
  static std::string Hex(const Bytes& b) {
    std::string out;
    for (uint8_t v : b) {
      char text[4];
      std::snprintf(text, sizeof text, "%02X ", v);
      out += text;
    }
    return out;
  }
};

TEST_F(SetupStartTest, RegistersTheFormSetsInTableOrderThenTheStringsAndTheLookups) {
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_EQ(EntryStatus(outcome), EFI_SUCCESS);
  const auto& lists = Hii().Lists();
  // Four form sets and one list that holds only strings. The size is checked fatally because the
  // loop indexes the lists.
  ASSERT_EQ(lists.size(), 5u);
  const EFI_GUID strings = {0xA0A3FEC9, 0xFE9D, 0x4CE7, {0x8D, 0xB4, 0x9C, 0x54, 0xF3, 0xF1, 0x9E, 0x5A}};
  // The position in this array is also the position in the database, so it fixes the order of
  // registration.
  const EFI_GUID* order[] = {&gUefiDriversFormSetGuid, &gAdvancedFormSetGuid, &gSecurityFormSetGuid, &gMainFormSetGuid,
                             &strings};
  auto* lookup = Locate<FormSetHandleProtocol>(gFormSetHandleProtocolGuid);
  ASSERT_NE(lookup, nullptr);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&lists[i]->guid, order[i], sizeof(EFI_GUID)), 0);
    const bool formSet = i < 4;
    // The string packages (one a language), then the form set's forms package.
    EXPECT_EQ(lists[i]->packages.size(), lists[i]->strings.size() + (formSet ? 1 : 0));
    if (!formSet) {
      // The strings-only list is registered without a driver handle, so there is no device path or
      // Config Access to look for.
      EXPECT_EQ(lists[i]->driverHandle, nullptr);
      continue;
    }
    // The list's driver handle carries the form set's device path and Config Access.
    void* path = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(lists[i]->driverHandle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    const auto* vendor = static_cast<const VENDOR_DEVICE_PATH*>(path);
    EXPECT_EQ(vendor->Header.Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(vendor->Header.SubType, HW_VENDOR_DP);
    EXPECT_EQ(std::memcmp(&vendor->Guid, order[i], sizeof(EFI_GUID)), 0);
    // The end node has to follow the vendor node directly, since a device path is walked by node
    // length until its end node.
    const auto* end = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(vendor + 1);
    EXPECT_EQ(end->Type, END_DEVICE_PATH_TYPE);
    void* access = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(lists[i]->driverHandle, &gEfiHiiConfigAccessProtocolGuid, &access), EFI_SUCCESS);
    // The emulator's HII handle is the address of the package list, so the lookup can be compared
    // with the list itself.
    EXPECT_EQ(lookup->GetFormSetHiiHandle(order[i]), lists[i].get());
  }
  // A GUID that belongs to no form set and a null pointer both give a null handle.
  EXPECT_EQ(lookup->GetFormSetHiiHandle(&gZkVendorVariableGuid), nullptr);
  EXPECT_EQ(lookup->GetFormSetHiiHandle(nullptr), nullptr);
}

TEST_F(SetupStartTest, LookupInfoItemFindsTheFormSetOfEachItem) {
  Boot();
  auto* lookup = Locate<InfoItemLookupProtocol>(gInfoItemLookupProtocolGuid);
  ASSERT_NE(lookup, nullptr);
  const auto& lists = Hii().Lists();
  struct Row {
    UINT32 item;
    EFI_STATUS status;
    const void* handle;
    EFI_STRING_ID string;
  };
  // List indices follow the registration order: 0 UEFI Drivers, 1 Advanced, 2 Security, 3 Main.
  // The last rows mark the edge of the item range: 138 is accepted but not found, while 139 is
  // already an invalid parameter.
  const Row rows[] = {
      {1, EFI_SUCCESS, lists[3].get(), 937},   {129, EFI_SUCCESS, lists[3].get(), 1088},
      {88, EFI_SUCCESS, lists[1].get(), 754},  {0, EFI_SUCCESS, lists[2].get(), 1261},
      {23, EFI_SUCCESS, lists[0].get(), 152},  // no form set: the first package list
      {132, EFI_NOT_FOUND, nullptr, 0},        {138, EFI_NOT_FOUND, nullptr, 0},
      {139, EFI_INVALID_PARAMETER, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    // Reset for each row, so the failing rows also show that the call leaves no handle or string
    // id behind.
    EFI_HII_HANDLE handle = nullptr;
    EFI_STRING_ID string = 0;
    ASSERT_EQ(lookup->LookupInfoItem(row.item, &handle, &string), row.status);
    EXPECT_EQ(handle, row.handle);
    EXPECT_EQ(string, row.string);
  }
  EFI_STRING_ID string = 0;
  // The item is valid here, so the refusal can only come from the missing handle pointer.
  EXPECT_EQ(lookup->LookupInfoItem(1, nullptr, &string), EFI_INVALID_PARAMETER);
}

struct SupportCase {
  const char* name;
  // Runs before Boot(), so it can add services and variables the driver sees at its start.
  std::function<void(SetupStartTest&)> setup;
  uint8_t android;  // byte 17
  uint8_t query;    // byte 27
};

void WithFeatures(SetupStartTest& t) {
  t.AddService("platform-features", "{bytes: \"" + SetupStartTest::Hex(SetupStartTest::Features()) + "\"}");
}
// The features are added as well, because without them PlatformSupport stays all zero and the
// effect of the code would not show. Attributes 7 are non-volatile, boot service and runtime
// access.
void WithFactoryConfig(SetupStartTest& t, const Bytes& data) {
  WithFeatures(t);
  t.SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, 7, data);
}

// Byte 17 is 1 when feature byte 10 is set, unless FactoryConfig holds a matching code. The code
// must start at an even character index no higher than 244, in a variable of exactly 500 bytes
// whose first character is not zero. "cq" is enough alone, "qV" counts only together with
// AndroidSupport. Each case changes one of these conditions.
const SupportCase kSupportCases[] = {
    {"PlainFeatures", WithFeatures, 1, 0},
    {"SmmQueryAnswers",
     [](SetupStartTest& t) {
       WithFeatures(t);
       t.AddService("platform-smm-query", "{answer: 0x5A}");
     },
     1, 0x5A},
    {"FeatureTenOff",
     [](SetupStartTest& t) {
       Bytes f = SetupStartTest::Features();
       f[10] = 0;
       t.AddService("platform-features", "{bytes: \"" + SetupStartTest::Hex(f) + "\"}");
     },
     0, 0},
    {"CodeCqAtStart", [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"cq", 0)); }, 0, 0},
    {"CodeCqAtLastPair", [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"cq", 244)); }, 0,
     0},
    {"CodeCqBeyondLastPair",
     [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"cq", 246)); }, 1, 0},
    {"CodeAtOddIndex",
     [](SetupStartTest& t) {
       // Read in pairs from index 0, the text gives "xq" at 2 and "Vx" at 4, so the code is not
       // found. AndroidSupport is set to leave the odd position as the only reason.
       WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"qV", 3));
       t.SetVariable(u"AndroidSupport", gZkVendorVariableGuid, 7, {1});
     },
     1, 0},
    {"CodeQvWithAndroidSupport",
     [](SetupStartTest& t) {
       WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"qV", 4));
       t.SetVariable(u"AndroidSupport", gZkVendorVariableGuid, 7, {1});
     },
     0, 0},
    {"CodeQvWithoutAndroidSupport",
     [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"qV", 4)); }, 1, 0},
    {"FactoryConfigOf498Bytes",
     [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"cq", 0, 498)); }, 1, 0},
    {"FactoryConfigOf502Bytes",
     [](SetupStartTest& t) { WithFactoryConfig(t, SetupStartTest::FactoryConfig(u"cq", 0, 502)); }, 1, 0},
    {"FactoryConfigStartingWithZero",
     [](SetupStartTest& t) {
       // Index 2 is even like the positions that match, so the zeroed first character alone makes
       // the driver disregard the code.
       Bytes data = SetupStartTest::FactoryConfig(u"cq", 2);
       data[0] = data[1] = 0;
       WithFactoryConfig(t, data);
     },
     1, 0},
};

class PlatformSupportAtStart : public SetupStartTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(PlatformSupportAtStart, CopiesTheFeaturesAndDecidesAndroidSupport) {
  // Stops before End of DXE, where the driver reads the features again and would change byte 31.
  plan.signalEndOfDxe = false;
  GetParam().setup(*this);
  Boot();
  const Bytes f = Features();
  // The variable is no plain copy: byte 0 takes feature 6 (0x46), byte 7 feature 8, byte 8 feature
  // 0. Feature 10 is not copied but decides byte 17, and feature 23 is left out because byte 31
  // stays zero until End of DXE. FeatureTenOff can therefore share this table.
  Bytes expected = {f[6], f[7], 0, 0, 0, 0, 0, f[8], f[0], f[1], 0, f[2], f[3], 0, f[4], f[5], f[9], 0,
                    f[11], f[12], f[13], f[14], f[15], f[16], f[17], f[18], f[19], 0, f[20], f[21], f[22], 0,
                    f[24], f[25], f[26], f[28], f[29], f[30], 0};
  expected[17] = GetParam().android;
  expected[27] = GetParam().query;
  const auto support = Variable(u"PlatformSupport", gZkVendorVariableGuid);
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(support->attributes, kBsRt);
  EXPECT_EQ(Hex(support->data), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformSupportAtStart, ::testing::ValuesIn(kSupportCases),
                         [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST_F(SetupStartTest, FeaturesFailingAtStartAndReadAtEndOfDxeSetOnlyBytes31And36) {
  // One failure is used up by the read at start, so the read at End of DXE is the first to
  // succeed.
  AddService("platform-features", "{bytes: \"" + Hex(Features()) + "\", failures: 1}");
  Boot();
  Bytes expected(39, 0);
  // Feature 23 is 0x57 and feature 29 is 0x5D. The rest stays zero, byte 17 included: the later
  // read does not make up for the decisions missed at start.
  expected[31] = Features()[23];
  expected[36] = Features()[29];
  EXPECT_EQ(Hex(Vendor(u"PlatformSupport")), Hex(expected));
  EXPECT_EQ(Calls("platform-features").size(), 2u);
}

TEST_F(SetupStartTest, WithoutPlatformFeaturesPlatformSupportIsWrittenAllZero) {
  Boot();
  EXPECT_EQ(Hex(Vendor(u"PlatformSupport")), Hex(Bytes(39, 0)));
}

struct FlagCase {
  const char* name;
  std::function<void(SetupStartTest&)> setup;
  uint8_t raid;        // SetupMemFlags byte 3
  uint8_t unattended;  // SecurityMemFlags byte 7
};

// Only the first byte of HddOptions counts, and only the value 2 sets the RAID flag: {1, 0} and
// {0, 2} leave it clear. For unattended mode the protocol must report active, its presence is not
// enough.
const FlagCase kFlagCases[] = {
    {"Defaults", [](SetupStartTest&) {}, 0, 0},
    {"HddOptionsRaid", [](SetupStartTest& t) { t.SetVariable(u"HddOptions", gZkVendorVariableGuid, 7, {2, 0}); }, 1, 0},
    {"HddOptionsAhci", [](SetupStartTest& t) { t.SetVariable(u"HddOptions", gZkVendorVariableGuid, 7, {1, 0}); }, 0, 0},
    {"HddOptionsRaidInByteOne",
     [](SetupStartTest& t) { t.SetVariable(u"HddOptions", gZkVendorVariableGuid, 7, {0, 2}); }, 0, 0},
    {"Unattended", [](SetupStartTest& t) { t.AddService("unattended-mode", "{active: true}"); }, 0, 1},
    {"AttendedWithProtocol", [](SetupStartTest& t) { t.AddService("unattended-mode", "{active: false}"); }, 0, 0},
};

class FlagVariables : public SetupStartTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagVariables, AreWrittenVolatileWithTheirSizes) {
  GetParam().setup(*this);
  Boot();
  Bytes memory(6, 0);
  memory[3] = GetParam().raid;
  Bytes security(11, 0);
  security[7] = GetParam().unattended;
  // Set in every case, whatever the HddOptions or unattended-mode setup.
  security[9] = 1;
  EXPECT_EQ(Hex(Vendor(u"SetupMiscMemFlags")), Hex(Bytes(6, 0)));
  EXPECT_EQ(Hex(Vendor(u"SetupMemFlags")), Hex(memory));
  EXPECT_EQ(Hex(Vendor(u"SecurityMemFlags")), Hex(security));
  for (const char16_t* name : {u"SetupMiscMemFlags", u"SetupMemFlags", u"SecurityMemFlags", u"PlatformSupport"}) {
    EXPECT_EQ(Variable(name, gZkVendorVariableGuid)->attributes, kBsRt);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlagVariables, ::testing::ValuesIn(kFlagCases),
                         [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// Another driver of the same boot that sets a display flag before the setup driver starts.
class EarlierDriver : public zkemu::Service {
 public:
  void Install(zkemu::Machine& machine) override {
    UINT8 value[2] = {1, 1};
    // SetVariable takes a pointer to a non-constant GUID, hence the local copy.
    EFI_GUID guid = gZkVendorVariableGuid;
    machine.SystemTable()->RuntimeServices->SetVariable(u"PwDisplay", &guid, kBsRt, sizeof value, value);
  }
};

TEST_F(SetupStartTest, DisplayFlagsAreCreatedZeroUnlessAnotherDriverSetThem) {
  AddService<EarlierDriver>("earlier-driver", std::make_unique<EarlierDriver>());
  Boot();
  EXPECT_EQ(Hex(Vendor(u"MudAndSysIdsDisplay")), Hex(Bytes(2, 0)));
  EXPECT_EQ(Hex(Vendor(u"RestoreApplyDisplay")), Hex(Bytes(4, 0)));
  // The earlier value survives: the driver creates a display flag only where none exists. The
  // other three have no such writer and come out as zeros in their own sizes.
  EXPECT_EQ(Hex(Vendor(u"PwDisplay")), Hex(Bytes{1, 1}));
  EXPECT_EQ(Hex(Vendor(u"SecurePlatformManagementDisplay")), Hex(Bytes(3, 0)));
}

TEST_F(SetupStartTest, RegistrationFailingAtTheSecondFormSetKeepsWhatIsInstalledAndSucceeds) {
  // Refuses the Advanced list, the second in the table, so one form set is registered before the
  // failure.
  AddService("hii", "{refuse-lists: [\"{61F90F18-922D-4F5A-BA21-5D11ED8DD1D5}\"]}");
  AddService("platform-features", "{bytes: \"" + Hex(Features()) + "\"}");
  const zkemu::BootOutcome& outcome = Boot();
  // Installed interfaces point into the driver: an error would have it unloaded under them.
  EXPECT_EQ(EntryStatus(outcome), EFI_SUCCESS);
  const auto& lists = Hii().Lists();
  // Security and Main are not attempted or kept after the refusal, yet the strings list, the
  // lookup protocols and the flag variables still follow.
  ASSERT_EQ(lists.size(), 2u) << "UEFI Drivers and the strings-only list";
  EXPECT_EQ(std::memcmp(&lists[0]->guid, &gUefiDriversFormSetGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(lists[1]->driverHandle, nullptr);
  auto* lookup = Locate<FormSetHandleProtocol>(gFormSetHandleProtocolGuid);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->GetFormSetHiiHandle(&gUefiDriversFormSetGuid), lists[0].get());
  EXPECT_EQ(lookup->GetFormSetHiiHandle(&gMainFormSetGuid), nullptr);
  EXPECT_TRUE(Variable(u"SecurityMemFlags", gZkVendorVariableGuid).has_value());
  // The End-of-DXE refresh is not armed: byte 31 keeps its start value.
  EXPECT_EQ(Vendor(u"PlatformSupport")[31], 0);
  EXPECT_EQ(Calls("platform-features").size(), 1u);
}

// The fill is armed by an installation notification, which is not signalled for a provider that
// was there before: its event then stays open, while a later provider runs (and closes) it.
TEST_F(SetupStartTest, SystemInformationFillRunsOnlyForAProviderThatAppearsLater) {
  AddService("system-info-ready", "{install-at: start}");
  // The count is taken out before the second boot. Comparing two boots that differ only in when
  // the provider installs leaves out the events both keep open, so the difference of one is the
  // fill's own event.
  const size_t early = Boot().openEvents;
  AddService("system-info-ready", "{install-at: end-of-dxe}");
  const size_t late = Boot().openEvents;
  EXPECT_EQ(early, late + 1);
}

}  // namespace
}  // namespace zk::setup
