// Requests reaching the dispatcher, end to end: through RecoveryRequestProtocol from another
// driver at ready-to-boot, and through the driver's own two ready-to-boot entries. Each row
// says what the user answers and what must come of it: the status the caller gets, the
// prompts, the authorization, where the recovery looked for sources and the reset.
#include <gtest/gtest.h>

#include <functional>

#include "tests/recovery/RecoveryRunFixture.h"

namespace zk::recovery::testing {
namespace {

constexpr const char* kSourcePrompt = "Zk Lazarine";  // title 20, the source selection

// One case of the table. The rows are brace-initialised by position, so a new field has to go at
// the end or be added to each row. UserChoosesTheNetwork reads as type 1, no returned status, a
// cold reset, one authorization, prompt shown, download tried, agent not booted.
struct Row {
  const char* name;
  std::function<void(RecoveryRun&)> setup;
  // The row names give the meaning: 1 is a user, 2 a boot failure, 3 an application and 4 runtime
  // protection. 0 and 5 lie just outside that range and are refused.
  uint32_t type;
  const char* returned;  // the caller's status; "" when the boot ended inside the call
  const char* reset;
  size_t authorized;      // NotifyAuthorize messages
  bool sourceButtons;     // the source-selection prompt was shown
  bool networkTried;      // a download was attempted (SelectNetwork or SelectAll)
  bool agentBooted;       // the local drive's image was used (SelectLocal or SelectAll)
};

// Takes the first recorded return, which is enough for a test that boots once. Without such an
// event the result is "", matching the rows whose boot ends in a reset before the caller gets
// control back.
std::string ReturnedStatus(RecoveryRun& t) {
  for (const zkemu::TraceEvent& e : t.CallsOf("recovery-request-caller", "RequestRecovery returned")) {
    return e.fields.at("status");
  }
  return "";
}

// Wraps a list of scripted replies in the dialog service's settings: "[escape]" becomes "{answers:
// [escape]}". Captions pick a button by its text, so a row does not depend on the button order.
void Answers(RecoveryRun& t, const std::string& dialog) { t.AddService("dialog", "{answers: " + dialog + "}"); }
// Stores the record the driver reads its permissions from. The rows show the effect of its bytes:
// the first at 0 turns requests into a plain EFI_SUCCESS, the second at 0 takes away the network,
// the fourth at 0 drops the boot-failure code prompt. The third is 1 in every record used here.
void Cpr(RecoveryRun& t, Bytes cpr) { t.SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, std::move(cpr)); }

// The authorized column shows how far a request got. Disabled and unattended requests stop at 0,
// and so does an escaped code prompt, which therefore comes before authorization. Unknown types
// are authorized first and then aborted. A user who cancels the source prompt has already been
// authorized, and the boot still ends in a cold reset although no source was tried.
const Row kRows[] = {
    {"DisabledUser", [](RecoveryRun& t) { Cpr(t, {0, 1, 1, 1}); }, 1, "EFI_SUCCESS", "none", 0, false, false, false},
    {"DisabledBootFailure", [](RecoveryRun& t) { Cpr(t, {0, 1, 1, 1}); }, 2, "EFI_SUCCESS", "none", 0, false, false,
     false},
    {"DisabledApplication", [](RecoveryRun& t) { Cpr(t, {0, 1, 1, 1}); }, 3, "EFI_SUCCESS", "none", 0, false, false,
     false},
    {"DisabledRuntimeProtection", [](RecoveryRun& t) { Cpr(t, {0, 1, 1, 1}); }, 4, "EFI_SUCCESS", "none", 0, false,
     false, false},
    {"Unattended", [](RecoveryRun& t) { t.AddService("unattended-mode"); }, 1, "EFI_INVALID_PARAMETER", "none", 0,
     false, false, false},
    {"AuthorizationRefused",
     [](RecoveryRun& t) { t.AddService("recovery-notify-handler", "{status: {authorize: EFI_ACCESS_DENIED}}"); }, 3,
     "EFI_ACCESS_DENIED", "none", 1, false, false, false},
    {"UnknownTypeZero", [](RecoveryRun&) {}, 0, "EFI_ABORTED", "none", 1, false, false, false},
    {"UnknownTypeFive", [](RecoveryRun&) {}, 5, "EFI_ABORTED", "none", 1, false, false, false},
    {"ApplicationSearchesEverywhere", [](RecoveryRun&) {}, 3, "", "cold", 1, false, true, true},
    {"BootFailureCodeTyped", [](RecoveryRun& t) { t.AddService("confirmation-prompt", "{answers: [code]}"); }, 2, "",
     "cold", 1, false, true, true},
    {"BootFailureCodeEscaped", [](RecoveryRun& t) { t.AddService("confirmation-prompt", "{answers: [escape]}"); }, 2,
     "EFI_ABORTED", "none", 0, false, false, false},
    {"BootFailureWithoutItsPrompt", [](RecoveryRun& t) { Cpr(t, {1, 1, 1, 0}); }, 2, "", "cold", 1, false, true, true},
    {"RuntimeProtectionWithoutNetworkIsNotAsked", [](RecoveryRun& t) { Cpr(t, {1, 0, 1, 1}); }, 4, "", "cold", 1,
     false, false, true},
    {"RuntimeProtectionEscapedSearchesEverywhere", [](RecoveryRun& t) { Answers(t, "[escape]"); }, 4, "", "cold", 1,
     true, true, true},
    {"RuntimeProtectionChoosesTheNetwork", [](RecoveryRun& t) { Answers(t, "[{caption: Restore from network}]"); }, 4,
     "", "cold", 1, true, true, false},
    {"UserChoosesTheNetwork", [](RecoveryRun& t) { Answers(t, "[{caption: Restore from network}]"); }, 1, "", "cold", 1,
     true, true, false},
    {"UserChoosesTheLocalDrive", [](RecoveryRun& t) { Answers(t, "[{caption: Restore from local drive}]"); }, 1, "",
     "cold", 1, true, false, true},
    {"UserWithoutNetworkChoosesTheLocalDrive",
     [](RecoveryRun& t) {
       // With the second byte at 0 the prompt has no network button, so the reply must name one of
       // the remaining captions.
       Cpr(t, {1, 0, 1, 1});
       Answers(t, "[{caption: Restore from local drive}]");
     },
     1, "", "cold", 1, true, false, true},
    {"UserWithoutNetworkCancels",
     [](RecoveryRun& t) {
       Cpr(t, {1, 0, 1, 1});
       Answers(t, "[{caption: Cancel}]");
     },
     1, "", "cold", 1, true, false, false},
    {"UserTakesTheDefaultCancel", [](RecoveryRun& t) { Answers(t, "[default]"); }, 1, "", "cold", 1, true, false,
     false},
    {"UserEscapes", [](RecoveryRun& t) { Answers(t, "[escape]"); }, 1, "", "cold", 1, true, false, false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failing case would print the raw bytes of the struct instead of its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// RecoveryRun is already a test fixture, so only the parameter interface is added. Deriving from
// TestWithParam as well would bring in a second Test base.
class Requests : public RecoveryRun, public ::testing::WithParamInterface<Row> {};

TEST_P(Requests, EndAsTheAnswersSay) {
  const Row& row = GetParam();
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  AddDownloadService();  // no server listens at the settings' URL
  RequestedThroughProtocol(row.type);
  // Runs after the common drive, download service and request, and before Boot, so a row's
  // variables and services are in place when the driver starts looking.
  row.setup(*this);
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_EQ(ReturnedStatus(*this), row.returned);
  EXPECT_EQ(ResetType(outcome), row.reset);
  EXPECT_EQ(Notified("NotifyAuthorize").size(), row.authorized);
  // The title alone is not enough; the selection line must be in the trace too.
  EXPECT_EQ(DialogShown(kSourcePrompt) && TraceHas(zkemu::TraceKind::Dialog, "Please make a selection:"),
            row.sourceButtons);
  // Only whether a download was attempted matters, not how many attempts there were.
  EXPECT_EQ(!CallsOf("recovery-download", "Download").empty(), row.networkTried);
  EXPECT_EQ(AgentBooted(), row.agentBooted);
  // A sequence runs only when some source is tried. UserEscapes has both flags false, so no
  // started or finished message is expected despite its cold reset; UserChoosesTheLocalDrive has
  // one flag true and expects one of each.
  const bool sequence = row.networkTried || row.agentBooted;
  EXPECT_EQ(Notified("NotifyStarted").size(), sequence ? 1u : 0u);
  EXPECT_EQ(Notified("NotifyFinished").size(), sequence ? 1u : 0u) << "NotifyFinished once per sequence";
  // Reached by the two rows that choose the network. Rows that search everywhere fail the same
  // download but go on to the local image, so they skip these checks.
  if (sequence && !row.agentBooted) {
    // Only the network was allowed and nothing could be fetched: the fallback provider is
    // never tried for a network-only choice.
    EXPECT_EQ(RecoveryStatus(), 0x0Fu);
    EXPECT_TRUE(TraceHas(zkemu::TraceKind::Dialog, "There was an error finding any valid manifest."));
  }
}

// GoogleTest needs each generated name to be unique and made of letters, digits or underscores, so
// Row::name has to follow that as well.
INSTANTIATE_TEST_SUITE_P(Dispatcher, Requests, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The boot-failure prompt asks for the code with its warning lines; the source prompt offers
// what the record allows.
TEST_F(RecoveryRun, PromptsShowTheirLinesAndButtons) {
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  AddService("confirmation-prompt", "{answers: [escape]}");
  RequestedThroughProtocol(2);
  Boot();
  // Must stop the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(Events(zkemu::TraceKind::Dialog).empty());
  const zkemu::TraceEvent code = Events(zkemu::TraceKind::Dialog).front();
  EXPECT_EQ(code.source, "confirmation-prompt");
  EXPECT_NE(code.summary.find("No operating system was found on this system."), std::string::npos) << code.summary;
  EXPECT_NE(code.summary.find("WARNING: This operation will destroy the existing content on the drive."),
            std::string::npos);
  EXPECT_TRUE(Resets().empty()) << "a declined boot-failure recovery does not reset";
}

TEST_F(RecoveryRun, SourcePromptButtonsFollowTheRecordAndTheType) {
  struct Case {
    const char* name;
    Bytes cpr;
    uint32_t type;
    const char* buttons;
    // Zero-based position in the button list, as text. With three buttons "2" is Cancel, and
    // without the network Cancel moves to "1". Runtime protection has no Cancel, so its "1" is the
    // local drive.
    const char* preselected;
  } cases[] = {
      {"user with network", {1, 1, 1, 1}, 1, "Restore from network|Restore from local drive|Cancel", "2"},
      {"user without network", {1, 0, 1, 1}, 1, "Restore from local drive|Cancel", "1"},
      {"runtime protection with network", {1, 1, 1, 1}, 4, "Restore from network|Restore from local drive", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, c.cpr);
    AddService("dialog", "{answers: [escape]}");
    RequestedThroughProtocol(c.type);
    const zkemu::BootOutcome& outcome = Boot();
    std::vector<zkemu::TraceEvent> shown;
    // All cases share one machine and one trace, so only calls from this boot are looked at.
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Call, outcome.boot)) {
      // The count check has to come before at(), which throws for a missing field.
      if (e.source == "dialog" && e.fields.count("operation") && e.fields.at("operation") == "ShowMessage" &&
          e.fields.at("title") == kSourcePrompt) {
        shown.push_back(e);
      }
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].fields.at("buttons"), c.buttons);
    EXPECT_EQ(shown[0].fields.at("default"), c.preselected);
    EXPECT_EQ(shown[0].fields.at("lines"), "You have asked to restore your operating system.\nPlease make a selection:");
  }
}

// Factory mode that begins after the driver started (factory data written during the boot):
// only a user request goes on, to the fallback provider, with nothing authorized or shown.
TEST_F(RecoveryRun, FactoryModeHandsUserRequestsToTheFallbackProvider) {
  struct Case {
    const char* name;
    uint32_t type;
    const char* fallback;  // the provider's settings, "" for none
    const char* returned;
    bool launched;
  } cases[] = {
      {"application refused", 3, "{status: EFI_SUCCESS}", "EFI_INVALID_PARAMETER", false},
      {"user without a provider", 1, "", "EFI_NOT_FOUND", false},
      {"user with a provider", 1, "{status: EFI_SUCCESS}", "EFI_SUCCESS", true},
      {"user with a failing provider", 1, "{status: EFI_DEVICE_ERROR}", "EFI_DEVICE_ERROR", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case wrote this variable during its boot. Left in place, it would have the
    // driver start in factory mode instead of meeting it later.
    machine.variables().Remove(u"FactoryConfigFlags", gZkFactoryVariableGuid);
    // The first case installs a provider and the second must run without one, so the old one is
    // removed before each case.
    RemoveService("fallback-recovery");
    if (*c.fallback != '\0') {
      AddService("fallback-recovery", c.fallback);
    }
    auto& factory = AddService<DuringBoot>("factory-data", std::make_unique<DuringBoot>());
    // The write is deferred into the boot because storing the flags here would make them visible
    // before the driver starts.
    factory.work = [this] {
      Bytes flags(26, 0);
      flags[24] = 1;
      SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, flags);
    };
    AddLocalDrive(RecoveryImage::WithAgent(c.name));
    RequestedThroughProtocol(c.type);
    // The trace keeps growing over the cases, so launches and authorizations are compared with
    // their counts before the boot. The fourth case, for instance, goes from one launch to two.
    const size_t launches = CallsOf("fallback-recovery", "Launch").size();
    const size_t authorized = Notified("NotifyAuthorize").size();
    const zkemu::BootOutcome& outcome = Boot();
    // ReturnedStatus would give the first boot's answer for every case, so the status is picked
    // from this boot's events.
    std::string returned;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Call, outcome.boot)) {
      if (e.fields.count("operation") != 0 && e.fields.at("operation") == "RequestRecovery returned") {
        returned = e.fields.at("status");
      }
    }
    EXPECT_EQ(returned, c.returned);
    const std::vector<zkemu::TraceEvent> launched = CallsOf("fallback-recovery", "Launch");
    ASSERT_EQ(launched.size() - launches, c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(launched.back().fields.at("type"), "1");
    }
    EXPECT_EQ(Notified("NotifyAuthorize").size(), authorized);
    // The provider's status goes back to the caller and the boot continues, unlike a recovery run
    // by the driver itself, which ends in a cold reset.
    EXPECT_FALSE(outcome.Reset());
    RemoveService("factory-data");
  }
}

// ---- The ready-to-boot entries -------------------------------------------------------------

constexpr const char* kAdminTitle = "Zk Lazarine Failed";

// Collects matches by title over all boots so far. A caller that boots more than once has to
// subtract the earlier count.
std::vector<zkemu::TraceEvent> AdminPrompts(RecoveryRun& t) {
  std::vector<zkemu::TraceEvent> out;
  for (const zkemu::TraceEvent& e : t.CallsOf("dialog", "ShowMessage")) {
    if (e.fields.at("title") == kAdminTitle) {
      out.push_back(e);
    }
  }
  return out;
}

TEST_F(RecoveryRun, AFailedAdministratorRecoveryIsRetriedWhenNobodyAnswers) {
  RequestedByApplication();
  // The status is stored little-endian, so these bytes appear as 0x0000000F in the prompt. A
  // non-zero status together with the application's request is what brings the prompt up.
  SetRecoveryVariable(u"OsRecoveryStatus", {0x0F, 0, 0, 0});
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  AddService("dialog", "{answers: [timeout]}");
  const zkemu::BootOutcome& outcome = Boot();
  const std::vector<zkemu::TraceEvent> prompts = AdminPrompts(*this);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].fields.at("lines"),
            "Your administrator started the Zk Lazarine process on this system, but it failed for the following "
            "reason:\n\nUnknown error\nError 0x0000000F\n\nThe system will retry Zk Lazarine automatically in 30 "
            "seconds unless you choose to cancel recovery.\n");
  EXPECT_EQ(prompts[0].fields.at("buttons"), "Attempt recovery again|Cancel recovery");
  EXPECT_EQ(prompts[0].fields.at("countdown"), "30");
  EXPECT_TRUE(AgentBooted());
  EXPECT_EQ(ResetType(outcome), "cold");
}

TEST_F(RecoveryRun, AdministratorPromptAnswers) {
  struct Case {
    const char* name;
    Bytes status;  // OsRecoveryStatus as stored
    const char* answers;
    size_t prompts;
    // Countdown of the last prompt only. In the escape case the first prompt is dismissed and the
    // second has "0", meaning it waits for an answer; button 0 then chooses to attempt recovery
    // again.
    const char* lastCountdown;
    bool booted;
    const char* reset;
  } cases[] = {
      {"escape shows it again without a countdown", {0x0F, 0, 0, 0}, "[escape, {button: 0}]", 2, "0", true, "cold"},
      {"cancel recovery", {0x0F, 0, 0, 0}, "[{caption: Cancel recovery}]", 1, "30", false, "warm"},
      {"a status of one byte counts the rest as 0", {0x0F}, "[{button: 0}]", 1, "30", true, "cold"},
      {"a zero status recovers at once", {0, 0, 0, 0}, "[]", 0, "", true, "cold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.variables().Remove(u"OsRecoveryStatus", gZkRecoveryVariableGuid);
    RequestedByApplication();
    SetRecoveryVariable(u"OsRecoveryStatus", c.status);
    AddLocalDrive(RecoveryImage::WithAgent(c.name));
    AddService("recovery-cancel");
    AddService("dialog", std::string("{answers: ") + c.answers + "}");
    const size_t bootsBefore = Events(zkemu::TraceKind::Agent).size();
    const size_t promptsBefore = AdminPrompts(*this).size();
    const zkemu::BootOutcome& outcome = Boot();
    const std::vector<zkemu::TraceEvent> prompts = AdminPrompts(*this);
    ASSERT_EQ(prompts.size() - promptsBefore, c.prompts);
    // In the zero-status case the vector still holds the four prompts of earlier cases, so back()
    // would check one that belongs to another boot.
    if (c.prompts != 0) {
      EXPECT_EQ(prompts.back().fields.at("countdown"), c.lastCountdown);
    }
    EXPECT_EQ(Events(zkemu::TraceKind::Agent).size() > bootsBefore, c.booted);
    EXPECT_EQ(ResetType(outcome), c.reset);
    if (std::string(c.reset) == "warm") {
      // Counts over all boots, which works because a single case cancels. Another cancelling case
      // would need a count per boot.
      EXPECT_EQ(CallsOf("recovery-notify-handler", "NotifyCancelled").size(), 1u);
    }
  }
}

TEST_F(RecoveryRun, UpdateAedAloneStartsAnApplicationRecovery) {
  // The byte stored is 0 and recovery still starts, so a zero value does not switch the request
  // off.
  SetRecoveryVariable(u"OsRecoveryUpdateAed", {0});
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  Boot();
  ASSERT_EQ(Notified("NotifyAuthorize").size(), 1u);
  EXPECT_EQ(Notified("NotifyAuthorize")[0].fields.at("type"), "3");
  EXPECT_TRUE(AgentBooted());
}

TEST_F(RecoveryRun, APendingBootFailureTriggerRecoversWithoutTheCodePrompt) {
  SetRecoveryVariable(u"OsRecoveryPendingTrigger", {2});
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  // An escape here would abort the recovery if the code were asked for, as BootFailureCodeEscaped
  // shows, so a booted agent also confirms that the prompt was skipped.
  AddService("confirmation-prompt", "{answers: [escape]}");
  Boot();
  EXPECT_TRUE(CallsOf("confirmation-prompt", "PromptForCode").empty());
  ASSERT_EQ(Notified("NotifyAuthorize").size(), 1u);
  EXPECT_EQ(Notified("NotifyAuthorize")[0].fields.at("type"), "2");
  EXPECT_EQ(Notified("NotifyAuthorize")[0].fields.at("data"), "token");
  EXPECT_TRUE(AgentBooted());
}

// Both entries armed in one boot: when the first lowers the level, the second runs inside it
// and must not start a sequence of its own.
TEST_F(RecoveryRun, TwoArmedEntriesRunOneRecovery) {
  // Three requests are armed at once: a pending trigger of type 4, the application's own, and one
  // through the protocol. The counts below must still come to one authorization, one sequence and
  // one agent start.
  SetRecoveryVariable(u"OsRecoveryPendingTrigger", {4});
  RequestedByApplication();
  RequestedThroughProtocol(3);
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  Cpr(*this, {1, 0, 1, 1});  // no source prompt for the runtime-protection request
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_EQ(Notified("NotifyAuthorize").size(), 1u);
  EXPECT_EQ(Notified("NotifyStarted").size(), 1u);
  EXPECT_EQ(Notified("NotifyFinished").size(), 1u);
  EXPECT_EQ(AgentNotes("start").size(), 1u);
  EXPECT_EQ(ResetType(outcome), "cold");
}

}  // namespace
}  // namespace zk::recovery::testing
