// Creating and changing the setup passwords and restoring the security defaults, through the
// questions of the Security form set: the prompts in their order, the messages, the store's
// calls, and no password anywhere in what the machine recorded or left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/hii/ConfigStrings.h"
#include "setup/forms/FormSets.h"
#include "tests/setup/QuestionFixture.h"

namespace zk::setup::testing {
namespace {

// Asks the password questions through Ask and judges each by its status and by what the prompt,
// dialog, notify and store services recorded in the trace. The fixture's constructor lays down the
// policy variable and the services common to these tests; a test then adds the store and the
// scripted answers, boots, and asks. Table tests give each row a RowMachine of its own, so that
// recorded calls and open sessions do not carry over to the next row. Passwords given to Answers
// are also collected, and TearDown searches the trace for them.
constexpr EFI_QUESTION_ID kCreateAdmin = 0x2027;
constexpr EFI_QUESTION_ID kCreatePowerOn = 0x2028;
constexpr EFI_QUESTION_ID kChangeAdmin = 0x2015;
constexpr EFI_QUESTION_ID kChangePowerOn = 0x2014;
constexpr EFI_QUESTION_ID kRestore = 0x201C;

// The two differ, so that a mismatch or a wrong entry can be staged, and neither occurs within an
// expected text, since TearDown looks for them as substrings. kAdmin's length of 11 also decides
// the size expected in RestoringSecurityDefaults.
const std::string kAdmin = "Adm1n-Secret";
const std::string kOther = "Other-Secret9";

// Security options: minimum length, then symbol, number, upper, lower, spaces allowed.
Bytes SecurityOptions(uint8_t minimum, Bytes rules = {0, 0, 0, 0, 1}) {
  // Byte 1 stays zero and the rules start at byte 2: SecurityOptions(8, {1, 0, 0, 0, 1}) gives 8,
  // 0, 1, 0, 0, 0, 1 and nine more zeros. The rules may number at most 14, the bytes left from
  // there.
  Bytes options(16, 0);
  options[0] = minimum;
  std::copy(rules.begin(), rules.end(), options.begin() + 2);
  return options;
}

class PasswordDialogsTest : public QuestionFixture {
 public:
  struct RowMachine;

  PasswordDialogsTest() {
    // A minimum of 4 with no symbol, number or case required lets kAdmin and kOther pass, so a
    // test that wants a refusal has to set stricter options before it boots.
    SetVariable(u"ZK_SecurityOptions", gZkVendorVariableGuid, kNvBsRt, SecurityOptions(4));
    AddService("dialog", "{when-empty: default}");
    AddService("password-change-notify");
  }
  // Prompt answers: a password, "" for Enter on nothing, "esc" for Escape.
  void Answers(const std::vector<std::string>& answers) {
    // {kAdmin, "", "esc"} becomes {answers: [{password: "Adm1n-Secret"}, empty, escape, ]}; YAML
    // allows the comma before the bracket. An empty list still adds the prompt service, which
    // differs from not calling Answers at all.
    std::string yaml = "{answers: [";
    for (const std::string& a : answers) {
      yaml += a.empty() ? "empty, " : a == "esc" ? "escape, " : "{password: \"" + a + "\"}, ";
      if (!a.empty() && a != "esc") {
        secrets_.push_back(a);
      }
    }
    AddService("password-prompt", yaml + "]}");
  }
  void Store(const std::string& settings = "{}") { AddService("password-store", settings); }
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& call : Calls("password-prompt")) {
      // ShowLines calls reach the same service and are left out, so sizes and indexes of the
      // result count password entries alone.
      if (call.fields.at("operation") == "PromptPassword") {
        out.push_back(call.fields.at("lines"));
      }
    }
    return out;
  }
  // The message boxes of the dialog service: "title: line".
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& call : Calls("dialog")) {
      out.push_back(call.fields.at("title") + ": " + call.fields.at("lines"));
    }
    return out;
  }
  std::vector<std::string> Notified() const {
    std::vector<std::string> out;
    for (const auto& call : Calls("password-change-notify")) {
      out.push_back(call.fields.at("name") + " " + call.fields.at("set"));
    }
    return out;
  }

  // No password the user typed appears in anything the machine recorded.
  void TearDown() override {
    // Several tests put kAdmin into the store's settings without having it typed; from there it
    // must not surface in the trace either.
    secrets_.push_back(kAdmin);
    for (const zkemu::TraceEvent& e : machine.trace().Events()) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(e.summary.find(secret), std::string::npos) << e.summary;
        for (const auto& [key, value] : e.fields) {
          EXPECT_EQ(value.find(secret), std::string::npos) << key << ": " << value;
        }
      }
    }
    QuestionFixture::TearDown();
  }

 private:
  std::vector<std::string> secrets_;
};

// GoogleTest leaves TestBody pure virtual, so building a fixture by hand needs this empty
// override. The framework runs TearDown just for objects it creates itself, which is why the row
// loops call t.TearDown(); without that call a row's trace would not be searched for passwords.
struct PasswordDialogsTest::RowMachine : PasswordDialogsTest {
  void TestBody() override {}
};

TEST_F(PasswordDialogsTest, CreatingAPassword) {
  struct Row {
    const char* what;
    EFI_QUESTION_ID id;
    std::string store;
    std::vector<std::string> answers;
    EFI_STATUS status;
    std::vector<std::string> prompts;
    std::vector<std::string> messages;
    std::vector<std::string> notified;
  };
  const std::string title = "BIOS Administrator Password: ";
  // Rejected entries still return EFI_SUCCESS, so the message and the lack of a notification tell
  // them from a created password. A store that denies the change ends the question before any
  // prompt, its EFI_ACCESS_DENIED reaching the browser as EFI_WRITE_PROTECTED, while
  // EFI_DEVICE_ERROR from CreatePassword comes back unchanged.
  const std::vector<Row> rows = {
      {"already set: no prompt", kCreateAdmin, "{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]}", {},
       EFI_ALREADY_STARTED, {}, {}, {}},
      {"two empty entries", kCreateAdmin, "{}", {"", ""}, EFI_SUCCESS,
       {"Enter BIOS Administrator Password", "Please re-enter your password to confirm"},
       {title + "Passwords must contain characters.  Please try again."}, {}},
      {"entries that differ", kCreateAdmin, "{}", {kAdmin, kOther}, EFI_SUCCESS,
       {"Enter BIOS Administrator Password", "Please re-enter your password to confirm"},
       {title + "Passwords are not the same, Please try again"}, {}},
      {"cancelled", kCreateAdmin, "{}", {"esc"}, EFI_ABORTED, {"Enter BIOS Administrator Password"}, {}, {}},
      {"created", kCreateAdmin, "{}", {kAdmin, kAdmin}, EFI_SUCCESS,
       {"Enter BIOS Administrator Password", "Please re-enter your password to confirm"}, {}, {"AdminPW 1"}},
      {"the power-on password", kCreatePowerOn, "{}", {kAdmin, kAdmin}, EFI_SUCCESS,
       {"Enter POST Power-On Password", "Please re-enter your password to confirm"}, {}, {"PowerOnPW 1"}},
      {"a store error", kCreateAdmin, "{fail: {CreatePassword: EFI_DEVICE_ERROR}}", {kAdmin, kAdmin},
       EFI_DEVICE_ERROR, {"Enter BIOS Administrator Password", "Please re-enter your password to confirm"}, {}, {}},
      {"changes not allowed now", kCreateAdmin, "{check-change: EFI_ACCESS_DENIED}", {}, EFI_WRITE_PROTECTED, {}, {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    t.Store(row.store);
    t.Answers(row.answers);
    t.Boot();
    EXPECT_EQ(t.Ask(row.id).status, row.status);
    EXPECT_EQ(t.Prompts(), row.prompts);
    EXPECT_EQ(t.Messages(), row.messages);
    EXPECT_EQ(t.Notified(), row.notified);
    t.TearDown();
  }
}

TEST_F(PasswordDialogsTest, CreatingWithoutTheStoreReturnsTheLocateError) {
  Answers({});
  Boot();
  EXPECT_EQ(Ask(kCreateAdmin).status, EFI_NOT_FOUND);
}

TEST_F(PasswordDialogsTest, CreatingWithoutThePromptReturnsTheLocateError) {
  Store();
  Boot();
  EXPECT_EQ(Ask(kCreateAdmin).status, EFI_NOT_FOUND);
  // The prompt has to be found before the store is asked anything: without a way to enter a
  // password, not even CheckPasswordChange is called.
  EXPECT_TRUE(Calls("password-store").empty());
}

TEST_F(PasswordDialogsTest, APasswordThePolicyRefusesShowsThePolicy) {
  // Minimum length 8, a symbol required, spaces allowed: four lines.
  SetVariable(u"ZK_SecurityOptions", gZkVendorVariableGuid, kNvBsRt, SecurityOptions(8, {1, 0, 0, 0, 1}));
  Store();
  // Eight letters meet the minimum of 8 exactly and both entries agree, so the lack of a symbol is
  // what gets them refused.
  Answers({"abcdefgh", "abcdefgh"});
  Boot();
  EXPECT_EQ(Ask(kCreateAdmin).status, EFI_SECURITY_VIOLATION);
  const auto calls = Calls("password-prompt");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].fields.at("operation"), "ShowLines");
  EXPECT_EQ(calls[2].fields.at("title"), "Password Policies");
  // Two fixed lines are followed by one for the minimum and one for the symbol. Rules at 0 add no
  // line, and neither does the spaces rule at 1, since it demands nothing.
  EXPECT_EQ(calls[2].fields.at("lines"),
            "Error : Doesn't meet the Password Policy requirements \n"
            "Please select another password that meets all of the following criteria \n"
            "Password Minimum Length  : 8 characters\n"
            "At least one symbol is required in Administrator and User passwords");
  EXPECT_EQ(calls[2].fields.at("buttons"), "OK");
  EXPECT_TRUE(Notified().empty());
}

TEST_F(PasswordDialogsTest, ChangingAPassword) {
  struct Row {
    const char* what;
    EFI_QUESTION_ID id;
    std::string store;
    std::vector<std::string> answers;
    EFI_STATUS status;
    std::vector<std::string> storeCalls;
    std::vector<std::string> messages;
    std::vector<std::string> notified;
  };
  // Left without its closing brace: a row appends "}" to end the map, or ", fail: {...}}" to make
  // one operation of the same store fail.
  const std::string set = "{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]";
  const std::string invalid = "Change BIOS Administrator Password: Invalid Password";
  // The store's calls up to a checked old password, in order. Rows that end before the check, with
  // nothing typed or no password set, expect just the first three; the others end here or extend
  // the list through then().
  const std::vector<std::string> verified = {"CheckPasswordChange", "GetUserRecord", "GetUserRecord",
                                             "VerifyPassword"};
  auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> out = verified;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // Two empty new entries clear the password here, whereas in CreatingAPassword they bring up a
  // message; one empty entry against kOther is an ordinary mismatch. Wrong entries return
  // EFI_SUCCESS with a message, but a password that is not set returns EFI_NOT_FOUND without one.
  const std::vector<Row> rows = {
      {"a wrong old password", kChangeAdmin, set + "}", {kOther}, EFI_SUCCESS, verified, {invalid}, {}},
      // Nothing typed proves nothing, and the store is not asked about it.
      {"an empty old password", kChangeAdmin, set + "}", {""}, EFI_SUCCESS,
       {"CheckPasswordChange", "GetUserRecord", "GetUserRecord"}, {invalid}, {}},
      {"no password set", kChangeAdmin, "{}", {kOther}, EFI_NOT_FOUND,
       {"CheckPasswordChange", "GetUserRecord", "GetUserRecord"}, {}, {}},
      {"both new entries empty clear it", kChangeAdmin, set + "}", {kAdmin, "", ""}, EFI_SUCCESS,
       then({"ClearPassword"}), {}, {"AdminPW 0"}},
      {"one new entry empty", kChangeAdmin, set + "}", {kAdmin, kOther, ""}, EFI_SUCCESS, verified,
       {"Change BIOS Administrator Password: Passwords are not the same, Please try again"}, {}},
      {"changed", kChangeAdmin, set + "}", {kAdmin, kOther, kOther}, EFI_SUCCESS, then({"ChangePassword"}), {},
       {"AdminPW 1"}},
      // Only a success is a change: any other answer of the store is shown as a failure.
      {"a store error", kChangeAdmin, set + ", fail: {ChangePassword: EFI_DEVICE_ERROR}}", {kAdmin, kOther, kOther},
       EFI_DEVICE_ERROR, then({"ChangePassword"}), {invalid}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    t.Store(row.store);
    t.Answers(row.answers);
    t.Boot();
    EXPECT_EQ(t.Ask(row.id).status, row.status);
    EXPECT_EQ(t.Operations("password-store"), row.storeCalls);
    EXPECT_EQ(t.Messages(), row.messages);
    EXPECT_EQ(t.Notified(), row.notified);
    t.TearDown();
  }
}

TEST_F(PasswordDialogsTest, WithTheLocalUserTheAdministratorProvesItselfByEnhancedAuthentication) {
  Store("{local-user: true, passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}, {name: PowerOnPW, password: \"" +
        kOther + "\"}]}");
  AddService("enhanced-auth");
  const std::string next = "Next-Secret7";
  // One list serves both questions: next twice for the administrator, who types no old password,
  // then kOther as the old power-on password and next twice as its new one.
  Answers({next, next, kOther, next, next});
  Boot();
  EXPECT_EQ(Ask(kChangeAdmin).status, EFI_SUCCESS);
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"Please type in your new password",
                                                 "Please re-enter your password to confirm"}));
  EXPECT_EQ(Operations("enhanced-auth"), std::vector<std::string>{"Authenticate"});
  EXPECT_EQ(Notified(), std::vector<std::string>{"AdminPW 1"});
  // The power-on password still asks for the old one.
  EXPECT_EQ(Ask(kChangePowerOn).status, EFI_SUCCESS);
  // The trace keeps the calls of both questions: 2 prompts from the first and 3 from the second,
  // so index 2 is where the power-on change begins.
  EXPECT_EQ(Prompts().size(), 5u);
  EXPECT_EQ(Prompts()[2], "Please type in your old password");
  EXPECT_EQ(Notified(), (std::vector<std::string>{"AdminPW 1", "PowerOnPW 1"}));
}

TEST_F(PasswordDialogsTest, RestoringSecurityDefaults) {
  struct Row {
    const char* what;
    std::string store;  // "" for no store
    std::vector<std::string> answers;
    bool prompt;
    std::vector<std::pair<std::u16string, Bytes>> variables;
    bool reset;
    std::string dataSize;  // of RestoreSecurityDefaults; "" when it is not called
    std::vector<std::string> messages;
  };
  const std::string set = "{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]}";
  const std::string refused = "BIOS Administrator Credentials: Invalid Credentials";
  // 11 characters of 2 bytes each make "22", so the size handed over includes no terminator.
  const std::string bytes = std::to_string(2 * kAdmin.size());
  // The question returns EFI_SUCCESS in each row, so the reset and the data size carry the result.
  // A size of "0" is a restore called without a password, as when none is set, there is no store,
  // or SmcInProgress is 1; "" is no call at all. Escape stays silent, while a wrong or empty entry
  // brings up the refusal.
  const std::vector<Row> rows = {
      {"the right password", set, {kAdmin}, true, {}, true, bytes, {}},
      {"a wrong password", set, {kOther}, true, {}, false, "", {refused}},
      {"nothing typed", set, {""}, true, {}, false, "", {refused}},
      {"cancelled", set, {"esc"}, true, {}, false, "", {}},
      {"no administrator password", "{}", {}, true, {}, true, "0", {}},
      {"no store", "", {}, true, {}, true, "0", {}},
      {"a system-management command runs", set, {}, true, {{u"SmcInProgress", {1}}}, true, "0", {}},
      // With an administrator password and no way to ask for it, the restore is refused.
      {"no prompt", set, {}, false, {}, false, "", {refused}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    if (!row.store.empty()) {
      t.Store(row.store);
    }
    if (row.prompt) {
      t.Answers(row.answers);
    }
    for (const auto& [name, data] : row.variables) {
      t.SetVariable(name, gZkVendorVariableGuid, kNvBsRt, data);
    }
    t.AddService("setup-defaults");
    t.Boot();
    const Answer answer = t.Ask(kRestore);
    EXPECT_EQ(answer.status, EFI_SUCCESS);
    EXPECT_EQ(answer.reset, row.reset);
    const auto defaults = t.Calls("setup-defaults");
    EXPECT_EQ(defaults.empty() ? "" : defaults[0].fields.at("data-size"), row.dataSize);
    EXPECT_EQ(t.Messages(), row.messages);
    t.TearDown();
  }
}

TEST_F(PasswordDialogsTest, TheRestoreAsksInEnglishWhenThePlatformLanguageHasNoTexts) {
  SetVariable(u"PlatformLang", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
              kNvBsRt, {'x', 'x', '-', 'X', 'X', 0});
  Store("{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]}");
  Answers({kAdmin});
  AddService("setup-defaults");
  Boot();
  EXPECT_TRUE(Ask(kRestore).reset);
  const auto calls = Calls("password-prompt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields.at("title"), "BIOS Administrator Password");
  EXPECT_EQ(calls[0].fields.at("lines"), "Enter BIOS Administrator Password");
}

TEST_F(PasswordDialogsTest, AudioSignalsFollowZkAudioAlert) {
  SetVariable(u"ZK_AudioAlert", gZkVendorVariableGuid, kNvBsRt, {1, 1});
  Store("{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]}");
  // The wrong password has to come first, because the right one restarts the machine and so ends
  // the boot in which the questions are asked.
  Answers({kOther, kAdmin});
  AddService("audio-alert");
  AddService("setup-defaults");
  Boot();
  EXPECT_FALSE(Ask(kRestore).reset);
  EXPECT_TRUE(Ask(kRestore).reset);
  EXPECT_EQ(Operations("audio-alert"), (std::vector<std::string>{"SignalFailure", "SignalSuccess"}));
}

TEST_F(PasswordDialogsTest, AfterAPasswordChangeTheNextStoredAnswersCommitThePolicyOnce) {
  Store();
  Answers({kAdmin, kAdmin});
  Boot();
  EXPECT_EQ(Ask(kCreateAdmin).status, EFI_SUCCESS);
  // Collects from the whole trace at each use, so the list can only grow. That it is still {"1"}
  // after the second save shows that the policy was not committed again.
  auto commits = [&] {
    std::vector<std::string> arguments;
    for (const auto& call : Calls("password-store")) {
      if (call.fields.at("operation") == "ApplySecurityPolicy") {
        arguments.push_back(call.fields.at("argument"));
      }
    }
    return arguments;
  };
  EXPECT_TRUE(commits().empty());
  // The user changes a policy setting as well and saves: the routed answers commit the policy.
  SetCopy(gZkVendorVariableGuid, u"ZK_SecurityOptions", 3, {1});
  ASSERT_TRUE(Browser().SaveChanges());
  EXPECT_EQ(commits(), std::vector<std::string>{"1"});
  // A different byte from the first save: offset 3 already holds 1, and setting it again would
  // leave this save nothing to change.
  SetCopy(gZkVendorVariableGuid, u"ZK_SecurityOptions", 4, {1});
  ASSERT_TRUE(Browser().SaveChanges());
  EXPECT_EQ(commits(), std::vector<std::string>{"1"});
}

// A pending policy is committed by the next successful route even when that route changes no
// byte (the browser may route a varstore whose answers are unchanged).
TEST_F(PasswordDialogsTest, ARouteThatChangesNothingStillCommitsAPendingPolicy) {
  Store();
  Answers({kAdmin, kAdmin});
  Boot();
  ASSERT_EQ(Ask(kCreateAdmin).status, EFI_SUCCESS);
  const auto options = Variable(u"ZK_SecurityOptions", gZkVendorVariableGuid);
  ASSERT_TRUE(options.has_value());
  ASSERT_GT(options->data.size(), 3u);
  char value[3];
  // Two hex digits and the terminator fill the three bytes. The byte sent is the one already
  // stored, 0 under the constructor's options, so the route carries "00" and the variable stays as
  // it was.
  std::snprintf(value, sizeof value, "%02x", options->data[3]);
  const std::u16string config = zkemu::ConfigHeader(gZkVendorVariableGuid, u"ZK_SecurityOptions", {0x7F, 0xFF, 0x04, 0x00}) +
                                u"&OFFSET=3&WIDTH=1&VALUE=" + std::u16string(value, value + 2);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessOf(gSecurityFormSetGuid);
  ASSERT_NE(access, nullptr);
  auto commits = [&] {
    size_t n = 0;
    for (const auto& call : Calls("password-store")) {
      n += call.fields.at("operation") == "ApplySecurityPolicy" ? 1 : 0;
    }
    return n;
  };
  for (size_t expected : {1u, 1u}) {  // committed once, then nothing is pending
    CHAR16* progress = nullptr;
    ASSERT_EQ(access->RouteConfig(access, reinterpret_cast<const CHAR16*>(config.c_str()), &progress), EFI_SUCCESS);
    EXPECT_EQ(commits(), expected);
  }
  EXPECT_EQ(Variable(u"ZK_SecurityOptions", gZkVendorVariableGuid)->data, options->data);
}

// Each allocation of a password change fails in turn: the change stops with a status, gives
// its pool back and leaves no password unwiped (the machine's watch would fault).
TEST_F(PasswordDialogsTest, EveryAllocationOfAChangeMayFail) {
  const std::string store = "{passwords: [{name: AdminPW, password: \"" + kAdmin + "\"}]}";
  bool reachedTheEnd = false;
  // If the change makes k allocations, rounds 1 to k each fail one of them, and round k + 1 finds
  // none to fail and ends the loop. A new machine for each round makes the change start from the
  // same state.
  for (uint64_t nth = 1; nth <= 64 && !reachedTheEnd; ++nth) {
    SCOPED_TRACE(::testing::Message() << "allocation " << nth << " fails");
    RowMachine t;
    t.Store(store);
    t.Answers({kAdmin, kOther, kOther});
    t.Boot();
    t.Ask(kChangeAdmin, EFI_BROWSER_ACTION_FORM_OPEN);  // opens the session and registers the handlers
    t.machine.FailAllocation(nth);
    const Answer answer = t.Ask(kChangeAdmin);
    reachedTheEnd = t.Events(zkemu::TraceKind::AllocFail).empty();
    if (!reachedTheEnd) {
      // Reads as an implication: a change that was announced must also have returned EFI_SUCCESS.
      // The handler may succeed in spite of a failed allocation, but it may not announce a change
      // and then report an error.
      EXPECT_TRUE(t.Notified().empty() || answer.status == EFI_SUCCESS);
    } else {
      EXPECT_EQ(answer.status, EFI_SUCCESS);
      EXPECT_EQ(t.Notified(), std::vector<std::string>{"AdminPW 1"});
    }
    t.machine.FailAllocation(0);
    t.TearDown();
  }
  // Without this, 64 rounds that each met a failure would pass although the undisturbed change was
  // never seen.
  EXPECT_TRUE(reachedTheEnd);
}

TEST_F(PasswordDialogsTest, AnEnteredPasswordLeftInAVariableIsFound) {
  Store();
  Answers({kAdmin, kAdmin});
  Boot();
  EXPECT_EQ(Ask(kCreateAdmin).status, EFI_SUCCESS);
  // Something stores what was typed; the end of the next boot finds it.
  SetVariable(u"Leak", gZkVendorVariableGuid, kNvBsRt, Ucs2(std::u16string(kAdmin.begin(), kAdmin.end())));
  // Has to be set before the Boot that raises the fault. The text names the variable and not its
  // contents, so it gives TearDown's search nothing to find.
  ExpectFault("variable Leak holds an entered password");
  Boot();
}

}  // namespace
}  // namespace zk::setup::testing
