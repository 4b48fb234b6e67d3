// The setup questions with actions, asked through Config Access as the form browser asks them:
// the dispatch table, one action a selection, leaving setup, defaults, diagnostics and update,
// Fast Boot, and the string-field editors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/setup/QuestionFixture.h"

namespace zk::setup::testing {
namespace {

// Asks the questions of kTable through the driver's Config Access callback and compares what they
// leave behind: service calls, CMOS bytes, browser copies, variables and restarts. The array is
// also the expected registration order, so moving an entry fails the first test. The driver
// registers its handlers at the first callback, so a test that needs a handler directly has to ask
// some question first. Editing questions take a scripted dialog answer and write to the browser's
// copy of a varstore, which is where their results are read.
constexpr EFI_QUESTION_ID kTable[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x201C, 0x201D, 0x1006, 0x1007,
                                      0x2000, 0x2005, 0x2027, 0x2028, 0x2015, 0x2014, 0xF001, 0x3002, 0x1008,
                                      0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E, 0x302D};

class QuestionHandlersTest : public QuestionFixture {
 protected:
  // A machine of its own for one row of a table.
  struct RowMachine;
 public:
  // Every vendor service these questions reach, so that a handler that acts shows it.
  void AddEveryService() {
    // A handler that acted without its service would leave no call in the trace, so the tests that
    // expect no action need the services present to prove it.
    for (const char* name : {"dialog", "password-prompt", "password-store", "setup-defaults", "setup-exit",
                             "local-media-update", "system-diagnostics", "factory-data-handler"}) {
      AddService(name);
    }
  }
  // Positions count characters, not bytes: firstChar 81 starts at byte 162. Reading stops at a
  // zero character or after chars, so a full field without a terminator does not run into the next
  // one. Each character is cut to its low byte, which is enough for the ASCII texts compared here.
  std::string FieldText(const Bytes& data, size_t firstChar, size_t chars) {
    std::string out;
    for (size_t i = 0; i < chars; ++i) {
      const char16_t c = static_cast<char16_t>(data[2 * (firstChar + i)] | data[2 * (firstChar + i) + 1] << 8);
      if (c == 0) {
        break;
      }
      out += static_cast<char>(c);
    }
    return out;
  }
};

// Built by hand inside the row loops, so it needs a TestBody to be instantiable, and the loop
// itself has to call TearDown.
struct QuestionHandlersTest::RowMachine : QuestionHandlersTest {
  void TestBody() override {}
};

TEST_F(QuestionHandlersTest, TheTwentyFiveQuestionsAreRegisteredInTableOrderAtTheFirstCallback) {
  Boot();
  // Opening a form is an action the question does not serve, so this call triggers the
  // registration without running diagnostics.
  Ask(0x1001, EFI_BROWSER_ACTION_FORM_OPEN);
  std::vector<std::string> registered;
  for (const auto& call : Calls("callback-dispatch")) {
    if (call.fields.at("operation") == "RegisterHandler") {
      registered.push_back(call.fields.at("question"));
    }
  }
  std::vector<std::string> expected;
  for (EFI_QUESTION_ID id : kTable) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", id);
    expected.push_back(text);
  }
  EXPECT_EQ(registered, expected);
}

TEST_F(QuestionHandlersTest, EveryHandledQuestionIsOneTheBrowserCallsBack) {
  Boot();
  std::map<EFI_QUESTION_ID, const EFI_GUID*> found;
  for (const auto& list : FindService<zkemu::HiiDatabaseService>("hii")->Lists()) {
    for (const auto& set : list->formSets) {
      for (const auto& form : set.forms) {
        for (const auto& q : form.statements) {
          if (q.question && !q.hidden && (q.flags & EFI_IFR_FLAG_CALLBACK) != 0) {
            found[q.id] = &set.guid;
          }
        }
      }
    }
  }
  for (EFI_QUESTION_ID id : kTable) {
    SCOPED_TRACE(::testing::Message() << "question 0x" << std::hex << id);
    // Has to end the test on failure: found[id] on an absent key would insert a null pointer, and
    // the comparison below would read through it.
    ASSERT_EQ(found.count(id), 1u);
    // Also checks FormSetOf, which Ask relies on to pick the form set; a wrong mapping there would
    // send a question to another form set's callback.
    EXPECT_EQ(std::memcmp(found[id], &FormSetOf(id), sizeof(EFI_GUID)), 0);
  }
}

TEST_F(QuestionHandlersTest, OnlyTheChangedCallOfASelectionActsEveryOtherActionIsUnsupported) {
  AddEveryService();
  SetVariable(u"SmcInProgress", gZkVendorVariableGuid, kNvBsRt, {1});  // the restore would not ask
  SetCmos(0x6B, 0xA4);
  Boot();
  // Counts dialogs and service calls together. The dispatcher is left out because registering and
  // looking up handlers is recorded under its name and happens even when a question does nothing.
  auto acted = [&] {
    size_t n = Dialogs().size();
    for (const auto& call : Events(zkemu::TraceKind::Call)) {
      n += call.source != "callback-dispatch" ? 1 : 0;
    }
    return n;
  };
  const size_t before = acted();
  const EFI_BROWSER_ACTION kOthers[] = {EFI_BROWSER_ACTION_CHANGING,  EFI_BROWSER_ACTION_RETRIEVE,
                                        EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_FORM_CLOSE,
                                        EFI_BROWSER_ACTION_SUBMITTED, EFI_BROWSER_ACTION_DEFAULT_STANDARD};
  for (EFI_QUESTION_ID id : kTable) {
    for (EFI_BROWSER_ACTION action : kOthers) {
      SCOPED_TRACE(::testing::Message() << "question 0x" << std::hex << id << " action 0x" << action);
      // Passing false keeps Ask from opening a browser session, so the 25 questions times 6
      // actions go to the callback alone and add nothing of the browser's to the count.
      const Answer answer = Ask(id, action, false);
      EXPECT_EQ(answer.status, EFI_UNSUPPORTED);
      EXPECT_FALSE(answer.reset);
    }
  }
  EXPECT_EQ(acted(), before) << "a handler acted on an action it does not serve";
  EXPECT_EQ(CmosByte(0x6B), 0xA4);
  EXPECT_EQ(CmosByte(0x6D), 0x00);
}

TEST_F(QuestionHandlersTest, AHandlerRefusesAQuestionThatIsNotItsOwn) {
  AddEveryService();
  Boot();
  Ask(0x1005, EFI_BROWSER_ACTION_FORM_OPEN, false);  // registers the handlers
  QuestionHandler factory = HandlerOf(0x1005);
  ASSERT_NE(factory, nullptr);
  // The handler of 0x1005 is called directly with the id of 0x1004, past the dispatcher's lookup,
  // so the refusal has to come from the handler's own check of the id.
  CallbackRequest request{};
  request.Action = EFI_BROWSER_ACTION_CHANGED;
  request.QuestionId = 0x1004;
  EXPECT_EQ(factory(&request), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Calls("setup-defaults").empty());
  EXPECT_TRUE(Resets().empty());
}

// Leaving setup: which services each way calls and whether the machine restarts.
TEST_F(QuestionHandlersTest, LeavingSetup) {
  struct Row {
    const char* what;
    EFI_QUESTION_ID id;
    std::vector<std::pair<std::string, std::string>> services;  // name, settings
    std::vector<std::string> defaultsCalls;
    std::vector<std::string> exitCalls;
    bool reset;
  };
  // Loading defaults restarts the machine even when the service is absent, but save and exit does
  // not: there the service's answer decides, and without a service there is no restart. The same
  // holds for the option ROM question when the service declines. All of these return EFI_SUCCESS,
  // so the reset flag is what tells them apart.
  const std::vector<Row> rows = {
      {"custom defaults", 0x1004, {{"setup-defaults", "{}"}}, {"LoadCustomDefaults"}, {}, true},
      {"custom defaults without the service", 0x1004, {}, {}, {}, true},
      {"factory defaults", 0x1005, {{"setup-defaults", "{}"}}, {"LoadFactoryDefaults"}, {}, true},
      {"save and exit", 0x1007, {{"setup-exit", "{}"}}, {}, {"SaveChanges"}, true},
      {"save and exit, nothing to restart for", 0x1007, {{"setup-exit", "{save-changes: false}"}}, {}, {"SaveChanges"},
       false},
      {"save and exit without the service", 0x1007, {}, {}, {}, false},
      {"option ROM restart", 0xF001, {{"setup-exit", "{}"}}, {}, {"SaveChangesForRestart"}, true},
      {"option ROM restart declined", 0xF001, {{"setup-exit", "{save-for-restart: false}"}}, {},
       {"SaveChangesForRestart"}, false},
      {"ignore changes", 0x1006, {{"password-store", "{}"}}, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    for (const auto& [name, settings] : row.services) {
      t.AddService(name, settings);
    }
    t.Boot();
    const Answer answer = t.Ask(row.id);
    EXPECT_EQ(answer.status, EFI_SUCCESS);
    EXPECT_EQ(answer.reset, row.reset);
    EXPECT_EQ(t.Operations("setup-defaults"), row.defaultsCalls);
    EXPECT_EQ(t.Operations("setup-exit"), row.exitCalls);
    // The option-ROM request goes to CMOS only when the machine restarts for it.
    EXPECT_EQ(t.CmosByte(0x6D), row.id == 0xF001 && row.reset ? 0x0D : 0x00);
    // Leaving without the changes applies the policy with argument "0", whereas saving after a
    // password change passes "1".
    if (row.id == 0x1006) {
      EXPECT_EQ(t.Operations("password-store"), std::vector<std::string>{"ApplySecurityPolicy"});
      EXPECT_EQ(t.Calls("password-store")[0].fields.at("argument"), "0");
    }
    t.TearDown();
  }
}

TEST_F(QuestionHandlersTest, DiagnosticsRunWhateverTheyReturnAndTheUpdateReturnsItsStatus) {
  // Both services report an error, and the two questions treat it differently: diagnostics hide it
  // behind EFI_SUCCESS, the update hands it to the browser.
  AddService("system-diagnostics", "{status: EFI_DEVICE_ERROR}");
  AddService("local-media-update", "{status: EFI_NO_MEDIA}");
  Boot();
  EXPECT_EQ(Ask(0x1001).status, EFI_SUCCESS);
  EXPECT_EQ(Operations("system-diagnostics"), std::vector<std::string>{"run"});
  EXPECT_EQ(Ask(0x1002).status, EFI_NO_MEDIA);
  EXPECT_EQ(Operations("local-media-update"), std::vector<std::string>{"StartUpdate"});
}

TEST_F(QuestionHandlersTest, WithoutDiagnosticsOrUpdateOnlyTheUpdateFails) {
  Boot();
  EXPECT_EQ(Ask(0x1001).status, EFI_SUCCESS);
  EXPECT_EQ(Ask(0x1002).status, EFI_NOT_FOUND);
}

TEST_F(QuestionHandlersTest, FastBootFollowsTheBrowserAndKeepsTheOtherBits) {
  // Byte 2 is the Fast Boot option, stored as off. In CMOS it is bit 0 of 0x6B: 0xA4 becomes 0xA5
  // when turned on, and the other seven bits have to survive both ways.
  SetVariable(u"ZK_BootOptions", gZkVendorVariableGuid, kNvBsRt, {0, 0, 0, 0, 1, 1});
  SetCmos(0x6B, 0xA4);
  AddService("password-store");
  Boot();
  EXPECT_EQ(Ask(0x3002).status, EFI_SUCCESS);  // the stored option is off
  EXPECT_EQ(CmosByte(0x6B), 0xA4);
  // Changes the browser's copy and not the variable, so the stored 0 is still there for the exit
  // question to go back to.
  SetCopy(gZkVendorVariableGuid, u"ZK_BootOptions", 2, {1});  // the user turns it on
  EXPECT_EQ(Ask(0x3002).status, EFI_SUCCESS);
  EXPECT_EQ(CmosByte(0x6B), 0xA5);
  // Leaving without the changes: the bit follows the stored option again.
  EXPECT_TRUE(Ask(0x1006, EFI_BROWSER_ACTION_CHANGED, false).reset);
  EXPECT_EQ(CmosByte(0x6B), 0xA4);
}

TEST_F(QuestionHandlersTest, FastBootWithoutTheFormSetOpenChangesNothing) {
  // Starts with the bit set, so that a handler taking an unreadable option for "off" would show as
  // 0xA4.
  SetCmos(0x6B, 0xA5);
  Boot();
  EXPECT_EQ(Ask(0x3002, EFI_BROWSER_ACTION_CHANGED, false).status, EFI_NOT_FOUND);
  EXPECT_EQ(CmosByte(0x6B), 0xA5);
}

// The string-field editor over ZK_TAGS and FactoryConfig: what the box shows and what lands in
// the browser's copy.
TEST_F(QuestionHandlersTest, StringFieldEditor) {
  struct Row {
    const char* what;
    EFI_QUESTION_ID id;
    std::u16string stored;  // at the field's first character
    std::string answer;     // dialog settings
    EFI_STATUS status;
    std::string shownValueLine;  // the line after the title and an empty line
    std::string expected;        // the field afterwards
  };
  const std::string a80(80, 'A'), b81(81, 'B');
  // Of 81 typed characters 80 are kept, so b81.substr(1) stands for 80 times B. The character
  // \x2020 is stored as the bytes 0x20 0x20, and the value shown is empty although XY follows it.
  // Rows that end in EFI_ABORTED do not use expected; their whole copy is compared instead.
  const std::vector<Row> rows = {
      {"a single space clears the field", 0x2000, u"TAG-1", "{text: \" \"}", EFI_SUCCESS, "Current Setting: TAG-1", ""},
      {"80 characters are all kept", 0x2000, u"", "{text: \"" + a80 + "\"}", EFI_SUCCESS, "Current Setting:", a80},
      {"an 81st is not taken", 0x2000, u"", "{text: \"" + b81 + "\"}", EFI_SUCCESS, "Current Setting:", b81.substr(1)},
      {"an empty entry keeps the field", 0x2000, u"TAG-1", "{text: \"\"}", EFI_SUCCESS, "Current Setting: TAG-1", "TAG-1"},
      {"spaces show nothing", 0x2000, u"   ", "escape", EFI_ABORTED, "Current Setting:", "   "},
      {"two spaces in one character become a space", 0x2000, std::u16string(1, u'\x2020') + u"XY", "escape",
       EFI_ABORTED, "Current Setting:", ""},
      // The field has no terminator of its own: the Ownership Tag follows at once.
      {"a field that fills all 81 characters shows 80", 0x2000, std::u16string(81, u'Z') + u"OWNER", "escape",
       EFI_ABORTED, "Current Setting:\n    " + std::string(80, 'Z'), ""},
      {"the ownership tag is the second field", 0x2005, u"", "{text: \"OWNER\"}", EFI_SUCCESS, "Current Setting:",
       "OWNER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    // Two fields of 81 characters at 2 bytes each: 2 * 81 * 2 = 324. The ownership tag therefore
    // begins at character 81, byte 162.
    Bytes tags(324, 0);
    const size_t first = row.id == 0x2005 ? 81 : 0;
    const Bytes stored = Ucs2(row.stored);
    // A row may write beyond its own field on purpose: 81 times Z and OWNER are 86 characters, so
    // the last five land in the ownership tag.
    std::copy(stored.begin(), stored.end(), tags.begin() + static_cast<std::ptrdiff_t>(2 * first));
    t.SetVariable(u"ZK_TAGS", gZkVendorVariableGuid, kNvBsRt, tags);
    t.AddService("dialog", "{answers: [" + row.answer + "]}");
    t.Boot();
    EXPECT_EQ(t.Ask(row.id).status, row.status);
    const auto calls = t.Calls("dialog");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fields.at("max-length"), "80");
    const std::string title = row.id == 0x2005 ? "Ownership Tag" : "Asset Tracking Number";
    EXPECT_EQ(calls[0].fields.at("lines"), title + "\n\n" + row.shownValueLine +
                                               "\n\nPress the space key followed by the enter key to clear current setting");
    const auto* copy = t.Copy(gZkVendorVariableGuid, u"ZK_TAGS");
    ASSERT_NE(copy, nullptr);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(t.FieldText(copy->bytes, first, 81), row.expected);
      EXPECT_EQ(t.FieldText(copy->bytes, first == 0 ? 81 : 0, 81), "");  // the other field is untouched
    } else {
      // After Escape the copy has to match byte for byte, both fields included, even where the
      // field held odd or unterminated text.
      EXPECT_EQ(copy->bytes, tags);
    }
    t.TearDown();
  }
}

TEST_F(QuestionHandlersTest, ALongValueIsShownOnContinuationLinesOfNearlyEqualLength) {
  // 500 bytes hold 250 characters, and the editor accepts 249, which leaves room for a terminator.
  Bytes config(500, 0);
  const Bytes value = Ucs2(std::u16string(200, u'K'));
  std::copy(value.begin(), value.end(), config.begin());
  SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, kNvBsRt, config);
  AddService("dialog", "{answers: [escape]}");
  Boot();
  EXPECT_EQ(Ask(0x1008).status, EFI_ABORTED);
  const auto calls = Calls("dialog");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields.at("max-length"), "249");
  const std::string indent = "    ";
  // 200 characters need three lines, and 200 = 67 + 67 + 66, so the lengths differ by one at most
  // instead of leaving a short last line. No hint about clearing follows the value here, unlike in
  // the tag editor.
  EXPECT_EQ(calls[0].fields.at("lines"), "Feature Byte\n\nCurrent Setting:\n" + indent + std::string(67, 'K') + "\n" +
                                             indent + std::string(67, 'K') + "\n" + indent + std::string(66, 'K') +
                                             "\n\n");
}

TEST_F(QuestionHandlersTest, AFeatureByteTheFactoryHandlerRejectsIsNotWrittenAndTheUserIsTold) {
  SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, kNvBsRt, Bytes(500, 0));
  // Two answers for two boxes: the text goes to the editor, and default closes the message that
  // reports the rejection.
  AddService("dialog", "{answers: [{text: \"ZZ\"}, default]}");
  AddService("factory-data-handler", "{status: EFI_CRC_ERROR}");
  Boot();
  EXPECT_EQ(Ask(0x1008).status, EFI_CRC_ERROR);
  EXPECT_EQ(Copy(gZkFactoryVariableGuid, u"FactoryConfig")->bytes, Bytes(500, 0));
  const auto calls = Calls("dialog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields.at("operation"), "ShowMessage");
  EXPECT_EQ(calls[1].fields.at("title"), "Feature Byte");
  EXPECT_EQ(calls[1].fields.at("lines"), "Invalid Feature Byte - CRC failed");
  EXPECT_EQ(calls[1].fields.at("buttons"), "OK");
}

TEST_F(QuestionHandlersTest, SmbiosUuid) {
  struct Row {
    const char* what;
    std::string entered;
    EFI_STATUS status;
  };
  // Accepted are exactly 32 hex digits of either case that are neither all zeros nor all F. The
  // last digit of the "not hex" entry is a G, so the check has to reach the end of the text.
  const std::vector<Row> rows = {
      {"31 digits", std::string(31, 'A'), EFI_INVALID_PARAMETER},
      {"32 digits, all F", std::string(32, 'F'), EFI_INVALID_PARAMETER},
      {"32 zeros", std::string(32, '0'), EFI_INVALID_PARAMETER},
      {"not hex", "0011223344556677889900AABBCCDDEG", EFI_INVALID_PARAMETER},
      {"valid, either case", "00112233445566778899aabbCCDDEEFF", EFI_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RowMachine t;
    t.SetVariable(u"E83D2AA9", gZkFactoryVariableGuid, kNvBsRt, Bytes(16, 0xFF));
    t.AddService("dialog", "{answers: [{text: \"" + row.entered + "\"}]}");
    t.Boot();
    EXPECT_EQ(t.Ask(0x302D).status, row.status);
    // "Not set" shows an empty field.
    EXPECT_NE(t.Calls("dialog").at(0).fields.at("lines").find("SMBIOS UUID\n\nCurrent Setting:\n"), std::string::npos);
    // The digits are stored in the order typed, "00112233" as 00 11 22 33, with no group swapped.
    // In the all-F row a written value would look the same as the untouched 0xFF bytes, so there
    // the status alone proves the refusal.
    const Bytes expected = row.status == EFI_SUCCESS ? Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}
                                                     : Bytes(16, 0xFF);
    EXPECT_EQ(t.Copy(gZkFactoryVariableGuid, u"E83D2AA9")->bytes, expected);
    t.TearDown();
  }
}

TEST_F(QuestionHandlersTest, CustomDefaultsAreTheBrowserCopiesItCanReadStoredForBootServicesOnly) {
  SetVariable(u"ZK_TAGS", gZkVendorVariableGuid, kNvBsRt, Ucs2(u"TAG-7"));
  AddService("setup-defaults");
  Boot();
  EXPECT_EQ(Ask(0x1003).status, EFI_SUCCESS);
  const auto saved = Variable(u"ZK_TAGS_CUSTOM_BS", gZkVendorVariableGuid);
  ASSERT_TRUE(saved.has_value());
  // Compared for equality, so a non-volatile or runtime bit on the saved copy would fail as well.
  EXPECT_EQ(saved->attributes, static_cast<uint32_t>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_EQ(saved->data, Copy(gZkVendorVariableGuid, u"ZK_TAGS")->bytes);
  EXPECT_EQ(Operations("setup-defaults"), std::vector<std::string>{"CustomDefaultsSaved"});
}

TEST_F(QuestionHandlersTest, WithNoFormSetOpenNoCustomDefaultsAreSavedButTheServiceIsTold) {
  AddService("setup-defaults");
  Boot();
  // Without a session the browser holds no copies to save, yet the question succeeds and
  // CustomDefaultsSaved is still called.
  EXPECT_EQ(Ask(0x1003, EFI_BROWSER_ACTION_CHANGED, false).status, EFI_SUCCESS);
  for (const auto& v : machine.variables().All()) {
    EXPECT_EQ(v.name.find(u"_CUSTOM_BS"), std::u16string::npos);
  }
  EXPECT_EQ(Operations("setup-defaults"), std::vector<std::string>{"CustomDefaultsSaved"});
}

}  // namespace
}  // namespace zk::setup::testing
