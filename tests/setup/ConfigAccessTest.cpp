// Config Access of the setup form sets on the emulated machine: the configuration header, the
// varstores served (and those refused), what RouteConfig writes and through whom, and the
// callback path to the firmware's dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/browser/FormBrowser.h"
#include "emulator/hii/ConfigStrings.h"
#include "emulator/hii/HiiDatabase.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/config/ConfigString.h"
#include "setup/forms/FormSets.h"
#include "tests/setup/Ucs2Data.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The node that ends a whole device path: type 0x7F, subtype 0xFF, then its length of 4, low byte
// first. In a configuration header it reads PATH=7FFF0400.
const Bytes kEndPath = {0x7F, 0xFF, 0x04, 0x00};

// A header with no element after it. It is a complete request for the whole varstore as it stands;
// the tests append &OFFSET=...&WIDTH=... to narrow it or to give a value.
std::u16string Header(const EFI_GUID& guid, const std::u16string& name) {
  return zkemu::ConfigHeader(guid, name, kEndPath);
}

// ---- The header, as the driver reads it ----

struct HeaderCase {
  // One header string and what parsing it must give. The varstore name is compared only when the
  // expected status is success, so the refused rows leave it empty.
  const char* name;
  std::u16string text;
  EFI_STATUS status;
  std::u16string varstore;
};

// The name's digits go in as they are, so a row can pass too few, or ones that are not
// hexadecimal. The GUID is the vendor one in memory order: FB3B9ECE-4ABA-4933-... starts CE9E3BFB
// BA4A 3349.
std::u16string WithName(const std::u16string& digits) {
  return u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351&NAME=" + digits + u"&PATH=7FFF0400";
}

TEST(ConfigHeaderTest, ReadsTheGuidAndTheNameAtTheirFixedPlaces) {
  // "GUID=" and 32 digits put the first ampersand at index 37, and "&NAME=" puts the name's first
  // digit at index 43. Four digits make one character: 0041123 gives "A" and drops the last three,
  // while 004 holds no whole character and is refused. The last row's 256 digits stand for 64
  // characters, one row's worth too many for the name buffer, which is reported as too small
  // rather than malformed.
  const HeaderCase cases[] = {
      {"ZkCpr", WithName(u"005A006B004300700072"), EFI_SUCCESS, u"ZkCpr"},
      {"LowerCaseDigits", WithName(u"005a006b"), EFI_SUCCESS, u"Zk"},
      {"SevenDigitsOneCharacter", WithName(u"0041123"), EFI_SUCCESS, u"A"},
      {"ThreeDigits", WithName(u"004"), EFI_INVALID_PARAMETER, u""},
      {"NoAmpersandAfterTheName", u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351&NAME=0041", EFI_INVALID_PARAMETER, u""},
      {"FortyThreeCharacters", u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351&NAME=", EFI_INVALID_PARAMETER, u""},
      {"NoAmpersandAt37", u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351XNAME=0041&", EFI_INVALID_PARAMETER, u""},
      {"GuidDigitNotHex", u"GUID=CE9E3BFBBA4A3349B49DB4D67D89235G&NAME=0041&", EFI_INVALID_PARAMETER, u""},
      {"NameDigitNotHex", WithName(u"00G1"), EFI_INVALID_PARAMETER, u""},
      {"NulCharacter", WithName(u"00410000"), EFI_INVALID_PARAMETER, u""},
      {"LongerThanAnyVarstore", WithName(std::u16string(4 * 64, u'1')), EFI_BUFFER_TOO_SMALL, u""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHeader header{};
    ASSERT_EQ(ParseConfigHeader(reinterpret_cast<const CHAR16*>(c.text.c_str()), &header), c.status);
    // A refused header promises nothing about the output, so the name and GUID are compared for
    // the accepted rows alone.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(header.name)), c.varstore);
      EXPECT_EQ(std::memcmp(&header.guid, &gZkVendorVariableGuid, sizeof(EFI_GUID)), 0);
    }
  }
}

// ---- Config Access on the booted driver ----

class ConfigAccessTest : public zkemu::testing::BootFixture {
 public:
  // The variables are stored before a test calls Boot, so the driver finds them in place. Later
  // expectations are worked out from these bytes and sizes. BiosPowerOn is left out on purpose: it
  // is the varstore that is declared but has no variable behind it.
  ConfigAccessTest() {
    plan.drivers = {"SetupFormsDxe"};
    plan.signalReadyToBoot = false;
    SetVariable(u"ZkCpr", gZkVendorVariableGuid, kNvBsRt, {0x01, 0x00, 0x01, 0x01});
    SetVariable(u"ZK_BootOptions", gZkVendorVariableGuid, kNvBsRt, {0x01, 0x00, 0x00, 0x05, 0x01, 0x01});
    SetVariable(u"TpmOptions", gZkVendorVariableGuid, kNvBsRt, {0x00, 0x00, 0x00, 0x00});
    SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, kNvBsRt, Bytes(26, 0));
    SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, kNvBsRt, Ucs2(u"aBcD", 500));
    SetVariable(u"BuildId", gZkFactoryVariableGuid, kNvBsRt, Ucs2(u"B1", 112));
    // PK is really stored, so when a request for it is answered with EFI_NOT_FOUND, a missing
    // variable cannot be the reason.
    SetVariable(u"PK", gEfiGlobalVariableGuid, kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                {0xAA, 0xBB});
  }
  using BootFixture::AddService;

  // Goes from the form set's GUID to its package list, then to the driver handle the list was
  // registered with, and takes the protocol from that handle. The tests call it after Boot, once
  // the driver has registered its lists.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access(const EFI_GUID& formSet) {
    for (const auto& list : FindService<zkemu::HiiDatabaseService>("hii")->Lists()) {
      // A list without a driver handle is passed over, as there would be no handle to look the
      // protocol up on.
      if (std::memcmp(&list->guid, &formSet, sizeof formSet) == 0 && list->driverHandle != nullptr) {
        return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
            machine.FindInterface(list->driverHandle, gEfiHiiConfigAccessProtocolGuid));
      }
    }
    ADD_FAILURE() << "no Config Access for the form set";
    return nullptr;
  }

  // What one call returned, copied out of firmware memory so that a test can compare it after the
  // buffers are gone.
  struct Answer {
    EFI_STATUS status;
    ptrdiff_t progress;  // characters into the string; -1 when Progress was left unset
    std::u16string results;
  };
  // Progress is turned into an index by subtracting the start of the request, so 0 means the
  // header was refused and the string's length means everything was consumed.
  Answer Extract(const std::u16string& request, const EFI_GUID& formSet = gAdvancedFormSetGuid) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access(formSet);
    CHAR16* progress = nullptr;
    CHAR16* results = nullptr;
    const auto* text = reinterpret_cast<const CHAR16*>(request.c_str());
    const EFI_STATUS status = access->ExtractConfig(access, text, &progress, &results);
    Answer answer{status, progress == nullptr ? -1 : progress - text, u""};
    if (results != nullptr) {
      answer.results = reinterpret_cast<const char16_t*>(results);
      // The caller owns the results string. Freeing it here is what lets a test compare the pool
      // balance before and after a call.
      BS()->FreePool(results);
    }
    return answer;
  }
  // The counterpart of Extract for writing. RouteConfig returns no string, so results stays empty.
  Answer Route(const std::u16string& config, const EFI_GUID& formSet = gAdvancedFormSetGuid) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access(formSet);
    CHAR16* progress = nullptr;
    const auto* text = reinterpret_cast<const CHAR16*>(config.c_str());
    const EFI_STATUS status = access->RouteConfig(access, text, &progress);
    return {status, progress == nullptr ? -1 : progress - text, u""};
  }
  // A missing variable and an empty one both come back as no bytes; where the difference matters,
  // a test asks Variable itself.
  Bytes Data(const std::u16string& name, const EFI_GUID& guid) {
    auto v = Variable(name, guid);
    return v ? v->data : Bytes{};
  }
  // Counts the traced "set" actions on one variable. Neither the values stored by the constructor
  // nor the updates made by the factory data handler appear in it, so what remains are writes made
  // through the driver.
  size_t Writes(const std::string& name) {
    size_t n = 0;
    for (const auto& e : Events(zkemu::TraceKind::Variable)) {
      n += e.fields.count("name") && e.fields.at("name") == name && e.fields.at("action") == "set" ? 1 : 0;
    }
    return n;
  }
};

// VALUE is one hexadecimal number with the highest byte first, so the stored bytes come out
// reversed: 01 00 01 01 reads 01010001, and the two bytes at offset 1, 00 01, read 0100. A header
// without an element is answered with the full width, here 4.
TEST_F(ConfigAccessTest, ExtractConfigRendersTheVariableBehindADeclaredVarstore) {
  Boot();
  const std::u16string header = Header(gZkVendorVariableGuid, u"ZkCpr");
  struct Row {
    const char* name;
    std::u16string request;
    std::u16string element;
  };
  const Row rows[] = {
      {"WholeVarstoreWithoutOffset", header, u"&OFFSET=0&WIDTH=4&VALUE=01010001"},
      {"OneElement", header + u"&OFFSET=1&WIDTH=2", u"&OFFSET=1&WIDTH=2&VALUE=0100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the call and compared after Extract has freed the results, so a buffer the
    // driver kept for itself would show as a difference.
    const int64_t before = PoolBalance();
    const Answer a = Extract(row.request);
    ASSERT_EQ(a.status, EFI_SUCCESS);
    EXPECT_EQ(a.progress, static_cast<ptrdiff_t>(row.request.size()));  // at the terminating NUL
    EXPECT_EQ(a.results, header + row.element);
    EXPECT_EQ(PoolBalance(), before);
  }
}

// Name and GUID must both match a declared varstore, and the variable must exist as well. The
// malformed header gets a different status because it fails before there is a name to look up.
TEST_F(ConfigAccessTest, ExtractConfigRefusesWhatNoFormSetDeclares) {
  Boot();
  struct Row {
    const char* name;
    std::u16string request;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"SecureBootKey", Header(gEfiGlobalVariableGuid, u"PK"), EFI_NOT_FOUND},
      {"DeclaredNameOtherGuid", Header(gZkFactoryVariableGuid, u"ZkCpr"), EFI_NOT_FOUND},
      {"DeclaredButNotStored", Header(gZkVendorVariableGuid, u"BiosPowerOn"), EFI_NOT_FOUND},
      {"Malformed", u"GUID=00&NAME=00&PATH=00", EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer a = Extract(row.request);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.progress, 0);  // at the header
    EXPECT_TRUE(a.results.empty());
  }
  // Called directly, since Extract always passes a string and both output pointers and so cannot
  // try a null one.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access(gAdvancedFormSetGuid);
  CHAR16* progress = nullptr;
  CHAR16* results = nullptr;
  EXPECT_EQ(access->ExtractConfig(access, nullptr, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(access->ExtractConfig(access, u"GUID=", nullptr, &results), EFI_INVALID_PARAMETER);
}

// The new value is laid over the stored bytes: only offset 2 goes from 00 to 01, and the 05 beside
// it survives. The whole change takes a single write.
TEST_F(ConfigAccessTest, RouteConfigWritesChangedBytesAndKeepsTheAttributes) {
  Boot();
  const Answer a = Route(Header(gZkVendorVariableGuid, u"ZK_BootOptions") + u"&OFFSET=2&WIDTH=1&VALUE=01");
  ASSERT_EQ(a.status, EFI_SUCCESS);
  EXPECT_EQ(Data(u"ZK_BootOptions", gZkVendorVariableGuid), (Bytes{0x01, 0x00, 0x01, 0x05, 0x01, 0x01}));
  EXPECT_EQ(Variable(u"ZK_BootOptions", gZkVendorVariableGuid)->attributes, kNvBsRt);
  EXPECT_EQ(Writes("ZK_BootOptions"), 1u);
}

// Both rows succeed without a write, for different reasons. The first value equals the stored
// bytes 01 00 01 01. The second would change byte 24 of 26 from 00 to 01, yet the variable is left
// as it was.
TEST_F(ConfigAccessTest, RouteConfigThatChangesNothingWritesNothing) {
  Boot();
  struct Row {
    const char* name;
    std::u16string config;
    std::u16string variable;
    EFI_GUID guid;
  };
  const Row rows[] = {
      {"SameBytes", Header(gZkVendorVariableGuid, u"ZkCpr") + u"&OFFSET=0&WIDTH=4&VALUE=01010001", u"ZkCpr",
       gZkVendorVariableGuid},
      {"FactoryConfigFlagsNeverWritten", Header(gZkFactoryVariableGuid, u"FactoryConfigFlags") + u"&OFFSET=24&WIDTH=1&VALUE=01",
       u"FactoryConfigFlags", gZkFactoryVariableGuid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes before = Data(row.variable, row.guid);
    EXPECT_EQ(Route(row.config).status, EFI_SUCCESS);
    EXPECT_EQ(Data(row.variable, row.guid), before);
    EXPECT_EQ(Writes(std::string(row.variable.begin(), row.variable.end())), 0u);
  }
}

// ZkCpr holds 4 bytes, so offset 4 with width 1 would need a fifth; the variable is not grown to
// fit. The short header stops after "&NAME=", 43 characters in, with no digits to read.
TEST_F(ConfigAccessTest, RouteConfigRefusesWhatItCannotServe) {
  Boot();
  struct Row {
    const char* name;
    std::u16string config;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"SecureBootKey", Header(gEfiGlobalVariableGuid, u"PK") + u"&OFFSET=0&WIDTH=2&VALUE=0000", EFI_NOT_FOUND},
      {"DeclaredButNotStored", Header(gZkVendorVariableGuid, u"BiosPowerOn") + u"&OFFSET=0&WIDTH=1&VALUE=01",
       EFI_NOT_FOUND},
      {"PastTheVariable", Header(gZkVendorVariableGuid, u"ZkCpr") + u"&OFFSET=4&WIDTH=1&VALUE=00",
       EFI_BUFFER_TOO_SMALL},
      {"ShortHeader", u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351&NAME=", EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Route(row.config).status, row.status);
  }
  EXPECT_EQ(Route(rows[0].config).progress, 0);  // at the header
  EXPECT_EQ(Data(u"PK", gEfiGlobalVariableGuid), (Bytes{0xAA, 0xBB}));
  EXPECT_FALSE(Variable(u"BiosPowerOn", gZkVendorVariableGuid).has_value());  // never created
  EXPECT_EQ(Data(u"ZkCpr", gZkVendorVariableGuid), (Bytes{0x01, 0x00, 0x01, 0x01}));
  // The counts are unsigned, so the sum is zero only when each of the three is. This also catches
  // a write that put the same bytes back.
  EXPECT_EQ(Writes("PK") + Writes("ZkCpr") + Writes("BiosPowerOn"), 0u);
}

// The factory data reach their variables only through the SMM handler.
TEST_F(ConfigAccessTest, FactoryDataGoThroughTheFactoryDataHandler) {
  AddService("factory-data-handler");
  Boot();
  // The response carries the full 500-byte varstore, with the text at its start, and goes to the
  // main form set instead of the helpers' default, the advanced one.
  const std::u16string config =
      zkemu::ConfigResponse(gZkFactoryVariableGuid, u"FactoryConfig", Ucs2(u"qVcq", 500));
  ASSERT_EQ(Route(config, gMainFormSetGuid).status, EFI_SUCCESS);
  EXPECT_EQ(Data(u"FactoryConfig", gZkFactoryVariableGuid), Ucs2(u"qVcq", 500));
  ASSERT_EQ(Route(zkemu::ConfigResponse(gZkFactoryVariableGuid, u"BuildId", Ucs2(u"X42", 112)), gMainFormSetGuid)
                .status,
            EFI_SUCCESS);
  EXPECT_EQ(Data(u"BuildId", gZkFactoryVariableGuid), Ucs2(u"X42", 112));
  // The two routes arrive in order, one call each: kind 1 came from FactoryConfig and kind 2 from
  // BuildId. The text is received without the padding that fills the varstore.
  const auto calls = Calls("factory-data-handler");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields.at("kind"), "1");
  EXPECT_EQ(calls[0].fields.at("text"), "qVcq");
  EXPECT_EQ(calls[1].fields.at("kind"), "2");
  EXPECT_EQ(Writes("FactoryConfig") + Writes("BuildId"), 0u);  // no SetVariable of the driver's own
}

// 250 characters of two bytes fill the 500 bytes exactly, leaving no room for a NUL in the
// varstore. The handler must still receive all 250 and the variable must hold all of them.
TEST_F(ConfigAccessTest, FactoryConfigFilledToItsEndIsSentTerminatedWithinTheVarstore) {
  AddService("factory-data-handler");
  Boot();
  const std::u16string full(250, u'z');
  ASSERT_EQ(Route(zkemu::ConfigResponse(gZkFactoryVariableGuid, u"FactoryConfig", Ucs2(full, 500)), gMainFormSetGuid)
                .status,
            EFI_SUCCESS);
  const auto calls = Calls("factory-data-handler");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields.at("text"), std::string(250, 'z'));
  EXPECT_EQ(Data(u"FactoryConfig", gZkFactoryVariableGuid), Ucs2(full, 500));
}

// Without the handler the driver does not fall back to writing the variable itself: the route
// fails and the old text stays.
TEST_F(ConfigAccessTest, FactoryConfigWithoutItsHandlerIsRefusedAndKept) {
  Boot();
  const Answer a =
      Route(zkemu::ConfigResponse(gZkFactoryVariableGuid, u"FactoryConfig", Ucs2(u"qV", 500)), gMainFormSetGuid);
  EXPECT_EQ(a.status, EFI_INVALID_PARAMETER);  // the request's preset status
  EXPECT_EQ(Data(u"FactoryConfig", gZkFactoryVariableGuid), Ucs2(u"aBcD", 500));
}

// The handler is set up to change two other variables as a side effect of FactoryConfig.
// TpmOptions starts as zeros and ZkCpr as 01 00 01 01, so both expected copies differ from what
// was stored before the boot.
TEST_F(ConfigAccessTest, TheBrowserShowsTpmOptionsAndZkCprAsTheyStandAfterFactoryConfig) {
  AddService("factory-data-handler", "{after-factory-config: {TpmOptions: \"07 00 00 00\", ZkCpr: \"00 00 00 00\"}}");
  auto& browser = AddService<zkemu::FormBrowserService>("form-browser", std::make_unique<zkemu::FormBrowserService>());
  Boot();
  // The session has to be open before the route. One opened afterwards could simply load the new
  // values and would say nothing about refreshing copies already held.
  ASSERT_TRUE(browser.OpenSession(gMainFormSetGuid));
  ASSERT_EQ(Route(zkemu::ConfigResponse(gZkFactoryVariableGuid, u"FactoryConfig", Ucs2(u"qV", 500)), gMainFormSetGuid)
                .status,
            EFI_SUCCESS);
  const zkemu::VarstoreCopy* tpm = browser.Copy(gZkVendorVariableGuid, u"TpmOptions");
  const zkemu::VarstoreCopy* cpr = browser.Copy(gZkVendorVariableGuid, u"ZkCpr");
  ASSERT_NE(tpm, nullptr);
  ASSERT_NE(cpr, nullptr);
  EXPECT_EQ(tpm->bytes, (Bytes{0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(cpr->bytes, (Bytes{0x00, 0x00, 0x00, 0x00}));
  browser.CloseSession();
}

// ---- Callback ----

struct CallbackCase {
  const char* name;
  std::optional<Bytes> textMode;  // ZK_IsTextModeUefiDriver
  const char* dispatcher;         // callback-dispatch settings; null: no dispatcher
  EFI_STATUS status;
  size_t handlerRuns;
};

// The last handler's result is the one returned: success followed by EFI_DEVICE_ERROR gives the
// error. Text mode counts only as a single byte of 01, which stops the callback before a handler
// runs; 00, or two bytes, lets it go on. No handler for the question is a success, but no
// dispatcher is EFI_NOT_FOUND. A dispatcher that always reports more is left after 64 runs.
const CallbackCase kCallbackCases[] = {
    {"TwoDriversSecondResultCounts", std::nullopt,
     "{handlers: [{question: 0x3010, status: success}, {question: 0x3010, status: EFI_DEVICE_ERROR}]}",
     EFI_DEVICE_ERROR, 2},
    {"TextModeOneByte", Bytes{0x01}, "{handlers: [{question: 0x3010, status: EFI_DEVICE_ERROR}]}", EFI_UNSUPPORTED, 0},
    {"TextModeTwoBytesIsNotRead", Bytes{0x01, 0x00}, "{handlers: [{question: 0x3010, status: EFI_DEVICE_ERROR}]}",
     EFI_DEVICE_ERROR, 1},
    {"TextModeZero", Bytes{0x00}, "{handlers: [{question: 0x3010, status: EFI_ACCESS_DENIED}]}", EFI_ACCESS_DENIED, 1},
    {"NoHandlerServesIt", std::nullopt, "{handlers: [{question: 0x3011, status: EFI_DEVICE_ERROR}]}", EFI_SUCCESS, 0},
    {"DispatcherThatNeverEnds", std::nullopt, "{always-more: true, handlers: [{question: 0x3010, status: EFI_ABORTED}]}",
     EFI_ABORTED, 64},
    {"NoDispatcher", std::nullopt, nullptr, EFI_NOT_FOUND, 0},
};

class CallbackTest : public ConfigAccessTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTest, HandsTheQuestionToTheDispatcher) {
  const CallbackCase& c = GetParam();
  // The variable and the dispatcher are put in place before Boot; a row without them leaves the
  // machine as the base fixture made it.
  if (c.textMode) {
    SetVariable(u"ZK_IsTextModeUefiDriver", gZkVendorVariableGuid, kNvBsRt, *c.textMode);
  }
  if (c.dispatcher != nullptr) {
    AddService("callback-dispatch", c.dispatcher);
  }
  Boot();
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access(gAdvancedFormSetGuid);
  EFI_IFR_TYPE_VALUE value{};
  value.u8 = 1;
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 0x3010, EFI_IFR_TYPE_NUM_SIZE_8, &value, &request),
            c.status);
  std::vector<std::string> runs;
  for (const auto& call : Calls("callback-dispatch")) {
    // Only events that name a handler are runs. Others are skipped, so the row whose handler
    // serves 0x3011 counts 0 for question 0x3010.
    if (call.fields.count("handler") != 0) {
      runs.push_back(call.fields.at("handler"));
    }
  }
  ASSERT_EQ(runs.size(), c.handlerRuns);
  if (c.handlerRuns == 2) {
    EXPECT_EQ(runs, (std::vector<std::string>{"0", "1"}));  // in registration order
  }
}

// The row names become test names, so they must be unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, CallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk::setup
