// The dialog engine against the emulated display services: what each box shows, which button
// is preselected, what the answers mean, and what happens when a text or a service is missing.
#include "emulator/core/Machine.h"
#include "tests/recovery/UiProbeFixture.h"

namespace zk::recovery::testing {
namespace {

class DialogTest : public UiProbeFixture {
 protected:
  std::vector<zkemu::TraceEvent> DialogCalls() { return Calls("dialog"); }
  // How often the button captions' package list was registered.
  size_t CaptionRegistrations() {
    size_t registered = 0;
    for (const auto& e : Events(zkemu::TraceKind::Hii)) {
      registered += Field(e, "guid") == "D8D21DBF-63AB-4673-B4CB-5228DC5B309E" ? 1 : 0;
    }
    return registered;
  }
};

struct MaskCase {
  const char* name;
  UINT32 mask;
  const char* buttons;
  const char* preselected;
  int answer;       // position chosen
  UINT64 selected;  // bit returned for it
};

class ChoiceBoxButtons : public DialogTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ChoiceBoxButtons, LaidOutInTableOrderWithOkPreselected) {
  const MaskCase& c = GetParam();
  AddService("dialog", "{answers: [{button: " + std::to_string(c.answer) + "}]}");
  Start();
  const CHAR16* lines[] = {u"Something happened."};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"Title", lines, 1, c.mask, &selected), EFI_SUCCESS);
  EXPECT_EQ(selected, c.selected);
  const auto calls = DialogCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Field(calls[0], "operation"), "ShowChoice");
  EXPECT_EQ(Field(calls[0], "buttons"), c.buttons);
  EXPECT_EQ(Field(calls[0], "default"), c.preselected);
  EXPECT_EQ(Field(calls[0], "lines"), "Something happened.\n") << "the texts, then one empty line";
  EXPECT_EQ(Field(calls[0], "args"), "0,0,0,1,1,30");
}

INSTANTIATE_TEST_SUITE_P(Masks, ChoiceBoxButtons,
                         ::testing::Values(MaskCase{"OkCancel", 0x03, "Ok|Cancel", "0", 1, 0x02},
                                           MaskCase{"CancelAbort", 0x22, "Cancel|Abort", "0", 1, 0x20},
                                           MaskCase{"OkAlone", 0x01, "Ok", "0", 0, 0x01},
                                           MaskCase{"All", 0x7F, "Ok|Yes|Continue|Retry|Cancel|No|Abort", "0", 3, 0x10},
                                           MaskCase{"RetryCancelWithoutOk", 0x12, "Retry|Cancel", "0", 0, 0x10},
                                           MaskCase{"OkLastBitFirst", 0x41, "Ok|Continue", "0", 1, 0x40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, ChoiceBoxCaptionsInThePlatformLanguage) {
  AddService("dialog");
  SetPlatformLang("fr-FR");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_SUCCESS);
  EXPECT_EQ(Field(DialogCalls().back(), "buttons"), "OK|Annuler");
}

TEST_F(DialogTest, ChoiceBoxRegistersTheCaptionsOnceUnlessAlreadyThere) {
  AddService("dialog");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x01, &selected), EFI_SUCCESS);
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x01, &selected), EFI_SUCCESS);
  EXPECT_EQ(CaptionRegistrations(), 1u);
}

TEST_F(DialogTest, ChoiceBoxUsesCaptionsAnotherDriverRegistered) {
  AddService("dialog");
  Start();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(Probe().RegisterStringSet(1, &handle), EFI_SUCCESS);
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x01, &selected), EFI_SUCCESS);
  EXPECT_EQ(CaptionRegistrations(), 1u);
}

TEST_F(DialogTest, ValueThatIsNoButtonShowsTheBoxAgain) {
  AddService("dialog", "{answers: [{value: 0x55}, {value: 0x04}, {button: 0}]}");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_SUCCESS);
  EXPECT_EQ(selected, 0x01u);
  EXPECT_EQ(DialogCalls().size(), 3u);
}

TEST_F(DialogTest, ChoiceBoxEndsOnEscapeTimeoutAndPersistentFailure) {
  AddService("dialog", "{answers: [escape, timeout, {status: 0x8000000000000007}], when-empty: escape}");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0x99;
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_ABORTED);
  // The message box has no countdown: a "timeout" answer is the user pressing Enter.
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_SUCCESS);
  EXPECT_EQ(selected, 0x01u);
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_ABORTED) << "error, then Escape";
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 0, 0x03, &selected), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x80, &selected), EFI_INVALID_PARAMETER);
}

TEST_F(DialogTest, ChoiceBoxGivesUpOnAServiceThatKeepsFailing) {
  std::string answers;
  for (int i = 0; i < 20; ++i)
    answers += std::string(i == 0 ? "" : ", ") + "{status: 0x8000000000000007}";
  AddService("dialog", "{answers: [" + answers + "]}");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0x99;
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_DEVICE_ERROR);
  EXPECT_EQ(selected, 0x99u);
  EXPECT_EQ(DialogCalls().size(), 16u);
}

TEST_F(DialogTest, KeyPressedBeforeTheBoxDoesNotAnswerIt) {
  AddService("console-in", "{keys: [{key: esc}, {text: '2'}]}");
  AddService("dialog", "{answers: [{button: 0}]}");
  Start();
  const CHAR16* lines[] = {u"x"};
  UINT64 selected = 0;
  ASSERT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x03, &selected), EFI_SUCCESS);
  EXPECT_EQ(selected, 0x01u);
  EXPECT_EQ(Field(DialogCalls().back(), "answer"), "button 0");
}

TEST_F(DialogTest, KeyPressedBeforeADialogDoesNotAnswerIt) {
  AddService("console-in", "{keys: [{key: esc}, {key: enter}]}");
  AddService("dialog", "{answers: [{button: 1}]}");
  Start();
  UINT64 selected = 0;
  const EFI_STRING_ID ids[] = {16, 17, 15, 19, 12};
  ASSERT_EQ(Probe().ShowDialog(2, 3, 2, 0, &selected, 0, 0, 0, ids), EFI_SUCCESS);
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(Field(DialogCalls().back(), "answer"), "button 1");
}

TEST_F(DialogTest, MissingServiceAndMissingTexts) {
  Start();
  UINT64 selected = 0;
  const EFI_STRING_ID ids[] = {21, 22, 23};
  // No dialog service in this machine.
  EXPECT_EQ(Probe().ShowDialog(20, 2, 1, 0, &selected, 0, 0, 0, ids), EFI_NOT_FOUND);
  const CHAR16* lines[] = {u"x"};
  EXPECT_EQ(Probe().ShowChoiceBox(u"T", lines, 1, 0x01, &selected), EFI_NOT_FOUND);
  const CHAR16* three[] = {u"a", u"b", u"c"};
  EXPECT_EQ(Probe().ShowProgressScreen(u"T", three, 5), EFI_NOT_FOUND);
}

TEST_F(DialogTest, DialogWithATextMissingShowsNothing) {
  AddService("dialog");
  Start();
  UINT64 selected = 0;
  struct Case {
    const char* name;
    EFI_STRING_ID title;
    std::vector<EFI_STRING_ID> ids;  // two lines, one button
  };
  for (const Case& c :
       {Case{"line", 20, {21, 99, 23}}, Case{"button", 20, {21, 22, 68}}, Case{"title", 0x100, {21, 22, 23}}}) {
    EXPECT_EQ(Probe().ShowDialog(c.title, 2, 1, 0, &selected, 0, 0, 0, c.ids.data()), EFI_NOT_FOUND) << c.name;
  }
  EXPECT_TRUE(Dialogs().empty());
  const EFI_STRING_ID ids[] = {21};
  EXPECT_EQ(Probe().ShowDialog(20, 0, 1, 0, &selected, 0, 0, 0, ids), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().ShowDialog(20, 1, 0, 0, &selected, 0, 0, 0, ids), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().ShowDialog(20, 1, 1, 0, nullptr, 0, 0, 0, ids), EFI_INVALID_PARAMETER);
}

TEST_F(DialogTest, RecoveryMenuAsTheServiceSeesIt) {
  AddService("dialog", "{answers: [{button: 1}]}");
  Start();
  UINT64 selected = 7;
  const EFI_STRING_ID ids[] = {21, 22, 23, 24, 25};
  ASSERT_EQ(Probe().ShowDialog(20, 2, 3, 2, &selected, 0, 0, 0, ids), EFI_SUCCESS);
  EXPECT_EQ(selected, 1u) << "a dialog button's value is its position";
  const auto call = DialogCalls().back();
  EXPECT_EQ(Field(call, "operation"), "ShowMessage");
  EXPECT_EQ(Field(call, "title"), "Zk Lazarine");
  EXPECT_EQ(Field(call, "lines"), "You have asked to restore your operating system.\nPlease make a selection:");
  EXPECT_EQ(Field(call, "buttons"), "Restore from network|Restore from local drive|Cancel");
  EXPECT_EQ(Field(call, "default"), "2");
  EXPECT_EQ(Field(call, "args"), "0,0,1,0");
  EXPECT_EQ(Field(call, "countdown"), "0");
  const std::string box = Dialogs().back().summary;
  EXPECT_NE(box.find(">[ Cancel ]<"), std::string::npos) << box;
  EXPECT_NE(box.find(" Zk Lazarine "), std::string::npos) << box;
}

TEST_F(DialogTest, CountdownsRunOut) {
  AddService("dialog", "{answers: [timeout, timeout]}");
  Start();
  // The failure notice: 8-bit countdown, time-out flag 1, so the default button is selected.
  UINT64 selected = 0x77;
  const EFI_STRING_ID notice[] = {14, 15, 12, 13, 0, 0};
  const uint64_t before = machine.clock().NowUs();
  EXPECT_EQ(Probe().ShowTimedNotice(9, 2, 2, 1, &selected, 1, 120, notice), EFI_TIMEOUT);
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(machine.clock().NowUs() - before, 120'000'000u);
  EXPECT_EQ(Field(DialogCalls().back(), "timeout-flag"), "1");
  EXPECT_EQ(Field(Dialogs().back(), "countdown"), "120");
  EXPECT_NE(Dialogs().back().summary.find("Time remaining: 120 s"), std::string::npos);
  // The download retry dialog: 16-bit countdown, flag 0; the selection stays as it was.
  selected = 0x77;
  const EFI_STRING_ID retry[] = {34, 35, 0, 0, 0, 0};
  EXPECT_EQ(Probe().ShowDialogLong(20, 1, 1, 0, &selected, 1, 900, 0, retry), EFI_TIMEOUT);
  EXPECT_EQ(selected, 0x77u);
  EXPECT_EQ(Field(DialogCalls().back(), "countdown"), "900");
  EXPECT_NE(Field(DialogCalls().back(), "lines").find("\r\nwill automatically retry"), std::string::npos);
}

class CodePromptTest : public DialogTest {
 protected:
  BOOLEAN Reinstall(BOOLEAN skip) {
    const EFI_STRING_ID lines[] = {3, 5, 4, 5};
    return Probe().PromptForConfirmationCode(skip, 2, 6, 0, 1, 4, lines);
  }
};

TEST_F(CodePromptTest, DigitsTypedBeforeThePromptDoNotAnswerIt) {
  AddService("console-in", "{keys: [{text: '0000'}, {key: enter}]}");
  AddService("confirmation-prompt", "{answers: [code]}");
  Start();
  EXPECT_TRUE(Reinstall(FALSE));
}

TEST_F(CodePromptTest, EnteredCodeConfirmsBetweenClaimAndRelease) {
  AddService("confirmation-prompt", "{answers: [code, {digits: '0000'}, escape]}");
  AddService("display-claim");
  Start();
  EXPECT_TRUE(Reinstall(FALSE));
  EXPECT_FALSE(Reinstall(FALSE)) << "wrong digits";
  EXPECT_FALSE(Reinstall(FALSE)) << "Escape";
  std::vector<std::string> order;
  for (const auto& e : Events(zkemu::TraceKind::Call)) {
    if (e.source == "display-claim" || e.source == "confirmation-prompt")
      order.push_back(Field(e, "operation"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ClaimDisplay", "PromptForCode", "ReleaseDisplay", "ClaimDisplay",
                                             "PromptForCode", "ReleaseDisplay", "ClaimDisplay", "PromptForCode",
                                             "ReleaseDisplay"}));
  const auto prompt = Calls("confirmation-prompt").front();
  EXPECT_EQ(Field(prompt, "title"), "Zk Lazarine");
  EXPECT_EQ(Field(prompt, "lines"),
            "No operating system was found on this system.  Do you want to reinstall the operating system?\n \n"
            "WARNING: This operation will destroy the existing content on the drive.\n ");
  EXPECT_EQ(Field(prompt, "digits"), "4");
  EXPECT_EQ(Field(prompt, "args"), "1,0,1");
  EXPECT_EQ(Field(prompt, "context") + "/" + Field(prompt, "flag"), "0/1");
  EXPECT_EQ(Calls("display-claim").front().fields.at("owner"), "09F004D3-38F7-4DFE-AFA2-EF2DEE284130");
}

TEST_F(CodePromptTest, SkippedWhenUnattendedOnlyWhenAsked) {
  AddService("unattended-mode", "{active: true}");
  AddService("confirmation-prompt", "{answers: [escape]}");
  Start();
  EXPECT_TRUE(Reinstall(TRUE));
  EXPECT_TRUE(Calls("confirmation-prompt").empty());
  EXPECT_FALSE(Reinstall(FALSE));
  EXPECT_EQ(Calls("confirmation-prompt").size(), 1u);
}

TEST_F(CodePromptTest, NoPromptServiceOrMissingWarningMeansNo) {
  Start();
  EXPECT_FALSE(Reinstall(FALSE));
  AddService("confirmation-prompt", "{when-empty: code}");
  Start();
  const EFI_STRING_ID lines[] = {3, 5, 99, 5};
  EXPECT_FALSE(Probe().PromptForConfirmationCode(FALSE, 2, 6, 0, 1, 4, lines));
  EXPECT_TRUE(Calls("confirmation-prompt").empty()) << "never shown with fewer warnings than asked for";
  EXPECT_FALSE(Probe().PromptForConfirmationCode(FALSE, 2, 6, 0, 1, 0, lines));
  EXPECT_TRUE(Reinstall(FALSE));
}

struct NoticeCase {
  UINT32 variant;
  const char* lines;
  const char* button;
};

class NoBootOptionNotice : public DialogTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoBootOptionNotice, ShowsItsVariant) {
  AddService("dialog");
  Start();
  EXPECT_EQ(Probe().ShowNoUefiBootOptionNotice(GetParam().variant), EFI_SUCCESS);
  const auto call = DialogCalls().back();
  EXPECT_EQ(Field(call, "title"), "Zk Lazarine");
  EXPECT_EQ(Field(call, "lines"), GetParam().lines);
  EXPECT_EQ(Field(call, "buttons"), GetParam().button);
  EXPECT_EQ(Field(call, "default") + Field(call, "countdown") + Field(call, "timeout-flag"), "000");
  EXPECT_TRUE(Resets().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, NoBootOptionNotice,
    ::testing::Values(NoticeCase{1,
                                 "Recover after Boot Failure is enabled but no hard drive boot option is enabled in "
                                 "the UEFI boot order.\nSelect Continue to search for a legacy boot source.\n",
                                 "Continue"},
                      NoticeCase{2,
                                 "Recover after Boot Failure is enabled but no hard drive boot option is enabled in "
                                 "the UEFI boot order.\n\n",
                                 ""}));

TEST_F(DialogTest, NoBootOptionRestartResetsWarm) {
  AddService("dialog", "{answers: [escape, default]}");
  AddService("display-claim");
  Start();
  EXPECT_EQ(Probe().ShowNoUefiBootOptionNotice(0), EFI_ABORTED);
  EXPECT_TRUE(Resets().empty());
  EXPECT_EQ(Field(DialogCalls().back(), "buttons"), "Restart");
  try {
    Probe().ShowNoUefiBootOptionNotice(0);
    ADD_FAILURE() << "Restart did not reset";
  } catch (const zkemu::BootEnded& ended) {
    EXPECT_EQ(ended.type, EfiResetWarm);
  }
  // The notice holds the screen while it is shown, and gives it back before the reset.
  std::vector<std::string> order;
  for (const auto& e : Events(zkemu::TraceKind::Call)) {
    if (e.source == "display-claim" || e.source == "dialog")
      order.push_back(Field(e, "operation"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ClaimDisplay", "ShowMessage", "ReleaseDisplay", "ClaimDisplay",
                                             "ShowMessage", "ReleaseDisplay"}));
}

}  // namespace
}  // namespace zk::recovery::testing

namespace zk::recovery::testing {
namespace {

// Every allocation the dialog engine and the screens make may fail: each failure ends the call
// with a status, shows nothing half-built and leaves no pool behind.
TEST_F(DialogTest, EveryAllocationFailureIsHandled) {
  AddService("dialog", "{when-empty: default}");
  Start();
  Probe().SetTicksPerSecond(2'400'000'000ULL);
  const CHAR16* lines[] = {u"a", u"b"};
  const CHAR16* three[] = {u"a", u"b", u"c"};
  const EFI_STRING_ID ids[] = {21, 22, 23, 24, 25};
  const std::vector<std::pair<const char*, std::function<EFI_STATUS()>>> operations = {
      {"ShowDialog",
       [&] {
         UINT64 selected = 0;
         return Probe().ShowDialog(20, 2, 3, 2, &selected, 0, 0, 0, ids);
       }},
      {"ShowChoiceBox",
       [&] {
         UINT64 selected = 0;
         return Probe().ShowChoiceBox(u"T", lines, 2, 0x03, &selected);
       }},
      {"ShowProgressScreen", [&] { return Probe().ShowProgressScreen(u"T", three, 50); }},
      {"ReportProgress",
       [&] {
         machine.AdvanceTime(1'000'000);
         const EFI_STATUS status = Probe().ReportProgress(10, 5);
         Probe().ReportProgress(10, 10);
         return status;
       }},
      {"StatusMessage",
       [&] {
         CHAR16* text = Probe().StatusMessage(0xC300000000000013ULL);
         if (text == nullptr)
           return EFI_OUT_OF_RESOURCES;
         BS()->FreePool(text);
         return EFI_SUCCESS;
       }},
      {"ErrorScreen",
       [&] {
         Probe().ShowErrorScreen(ErrBadFileHash, 3);
         return EFI_SUCCESS;
       }},
  };
  for (const auto& [name, operation] : operations) {
    // Counted once without failures (after a first call has filled what is kept for the boot),
    // then each of those allocations fails in turn.
    ASSERT_EQ(operation(), EFI_SUCCESS) << name;
    const uint64_t before = machine.allocationStats().allocations;
    ASSERT_EQ(operation(), EFI_SUCCESS) << name;
    const uint64_t count = machine.allocationStats().allocations - before;
    EXPECT_GT(count, 0u) << name;
    const size_t failuresBefore = Events(zkemu::TraceKind::AllocFail).size();
    for (uint64_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(nth));
      machine.FailAllocation(nth);
      const int64_t leaked = PoolDelta([&] {
        const EFI_STATUS status = operation();
        EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND)
            << std::hex << status;
      });
      EXPECT_EQ(leaked, 0);
    }
    EXPECT_EQ(Events(zkemu::TraceKind::AllocFail).size() - failuresBefore, count) << name;
    machine.FailAllocation(0);
  }
}

}  // namespace
}  // namespace zk::recovery::testing
