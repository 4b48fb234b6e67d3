// The setup forms in the emulator's form browser: the browser actions each question handler
// receives along a session, a handler refusing a change, and the key-script session of
// zkemu setup (change a setting on Advanced, save with F10, boot again).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/browser/FormBrowser.h"
#include "emulator/platform/Console.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "tests/emulator/CommandRunner.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class FormBrowserTest : public zkemu::testing::BootFixture {
 public:
  FormBrowserTest() {
    plan.drivers = {"SetupFormsDxe"};
    plan.signalReadyToBoot = false;
    SetVariable(u"ZK_BootOptions", gZkVendorVariableGuid, kNvBsRt, {0x01, 0x00, 0x00, 0x00, 0x01, 0x01});
    browser = &AddService<zkemu::FormBrowserService>("form-browser", std::make_unique<zkemu::FormBrowserService>());
    plan.bootManager = [this] { browser->RunSetup(); };
  }
  void Type(const std::string& script) {
    auto* console = FindService<zkemu::ConsoleInService>("console-in");
    std::string word;
    std::istringstream words(script);
    while (words >> word) {
      if (auto key = zkemu::ConsoleInService::NamedKey(word)) {
        console->QueueKey(*key);
      } else {
        for (char c : word) {
          console->QueueKey({SCAN_NULL, static_cast<CHAR16>(c)});
        }
      }
    }
  }
  // The actions the other driver's handler of the startup delay (question 0xF) received.
  std::vector<std::string> DelayActions() {
    std::vector<std::string> actions;
    for (const auto& e : Events(zkemu::TraceKind::Browser)) {
      if (e.fields.count("question") != 0 && e.fields.at("question") == "0xF") {
        actions.push_back(e.fields.at("action"));
      }
    }
    return actions;
  }

  zkemu::FormBrowserService* browser = nullptr;
};

// Advanced, its Boot Options page, the startup delay typed as 5, then F10 and Yes.
constexpr const char* kChangeDelay = "right right down enter enter 5 enter f10 enter";

TEST_F(FormBrowserTest, SendsEachBrowserActionToTheQuestionsHandler) {
  AddService("callback-dispatch", "{handlers: [{question: 0xF, status: success}]}");
  Type(kChangeDelay);
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_TRUE(outcome.Reset());  // saving ends in a reset
  EXPECT_EQ(DelayActions(), (std::vector<std::string>{"FORM_OPEN", "RETRIEVE", "CHANGING", "CHANGED", "SUBMITTED",
                                                      "FORM_CLOSE"}));
  EXPECT_EQ(Variable(u"ZK_BootOptions", gZkVendorVariableGuid)->data, (Bytes{0x01, 0x00, 0x00, 0x05, 0x01, 0x01}));
  EXPECT_EQ(browser->session().routed, (std::vector<std::string>{"ZK_BootOptions"}));
  // Each of those reached the other driver's handler through this driver's Callback.
  size_t runs = 0;
  for (const auto& call : Calls("callback-dispatch")) {
    runs += call.fields.count("handler") != 0 && call.fields.at("question") == "0xF" ? 1 : 0;
  }
  EXPECT_EQ(runs, DelayActions().size());
}

TEST_F(FormBrowserTest, AChangeTheHandlerRefusesIsNotMade) {
  AddService("callback-dispatch", "{handlers: [{question: 0xF, status: EFI_ACCESS_DENIED}]}");
  Type(kChangeDelay);
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_FALSE(outcome.Reset());  // nothing to save
  EXPECT_EQ(DelayActions(), (std::vector<std::string>{"FORM_OPEN", "RETRIEVE", "CHANGING", "FORM_CLOSE"}));
  EXPECT_EQ(Variable(u"ZK_BootOptions", gZkVendorVariableGuid)->data, (Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x01}));
  EXPECT_TRUE(browser->session().routed.empty());
}

TEST_F(FormBrowserTest, EscapeLeavesWithoutSaving) {
  Type("right right down enter down down enter up enter esc esc enter");
  EXPECT_FALSE(Boot().Reset());
  EXPECT_EQ(Variable(u"ZK_BootOptions", gZkVendorVariableGuid)->data, (Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x01}));
  EXPECT_FALSE(browser->session().saved);
}

std::string SampleScenario() { return std::string(ZKEMU_SOURCE_DIR) + "/samples/scenarios/setup-utility.yaml"; }

// The page of one boot in the report: from its "boot N:" line to the next boot.
std::string BootSection(const std::string& report, int boot) {
  const size_t from = report.find("boot " + std::to_string(boot) + ":");
  const size_t to = report.find("boot " + std::to_string(boot + 1) + ":");
  return from == std::string::npos ? "" : report.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(ZkemuSetupTest, AKeyScriptChangesASettingSavesItAndTheNextBootShowsIt) {
  std::string out, err;
  // Advanced, Boot Options, USB Storage Boot from Enable to Disable, F10 and Yes; the next boot
  // opens the same page.
  ASSERT_EQ(zkemu::RunCommand({"zkemu", "setup", SampleScenario(), "--keys",
                               "right right down enter down down enter up enter f10 enter right right down enter"},
                              &out, &err),
            0)
      << out << err;
  const std::string first = BootSection(out, 1), second = BootSection(out, 2);
  EXPECT_NE(first.find("routed ZK_BootOptions -> EFI_SUCCESS; ended in a reset (cold)"), std::string::npos) << out;
  EXPECT_NE(first.find("ZK_BootOptions  {FB3B9ECE-4ABA-4933-B49D-B4D67D892351}  NV|BS|RT  6 bytes"), std::string::npos)
      << out;
  EXPECT_NE(second.find("USB Storage Boot                        <Disable>"), std::string::npos) << out;
  EXPECT_EQ(second.find("routed"), std::string::npos) << out;
}

TEST(ZkemuSetupTest, BadInputIsOneLineAndExitTwo) {
  const std::vector<std::vector<std::string>> lines = {
      {"zkemu", "setup"},
      {"zkemu", "setup", SampleScenario(), "--keys"},
      {"zkemu", "setup", SampleScenario(), "--keys", "up sideways"},
      {"zkemu", "setup", "/nonexistent/scenario.yaml"},
      {"zkemu", "setup", SampleScenario(), "--colour"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.back());
    std::string out, err;
    EXPECT_EQ(zkemu::RunCommand(line, &out, &err), 2);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace zk::setup
