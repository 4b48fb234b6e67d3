// Progress drawings, status lines and the error screen, as the dialog service receives them.
#include "tests/recovery/UiProbeFixture.h"

namespace zk::recovery::testing {
namespace {

// Drives the recovery screens through a probe and reads back what the dialog service was asked to
// show. A test usually starts with StartWithDialog, names the current file and its source, and
// then reports a total and the amount done. The heading and action texts are kept from one report
// to the next, until the file ends or another one is set. A drawing is made when the percentage
// changes or a new second begins, so tests move the emulated clock when they need a new one.
constexpr uint64_t kTscHz = 2'400'000'000ULL;  // the host CPU part's default rate
constexpr const CHAR16 kFile[] = u"efi/boot/bootx64.efi";

class ProgressTest : public UiProbeFixture {
 protected:
  // The dialog service has to be added before Start boots the probe. The tick rate must match the
  // emulated CPU, or the driver would measure seconds of the wrong length.
  RecoveryUiProbeProtocol& StartWithDialog(const std::string& dialog = "{}") {
    AddService("dialog", dialog);
    Start();
    Probe().SetTicksPerSecond(kTscHz);
    // Time is given in microseconds, so this is ten seconds.
    machine.AdvanceTime(10'000'000);  // well past the first second
    return Probe();
  }
  // Leaves out other calls to the dialog service, such as those of the error screen, so the count
  // is the number of progress drawings.
  std::vector<zkemu::TraceEvent> Drawings() {
    std::vector<zkemu::TraceEvent> out;
    for (const auto& e : Calls("dialog")) {
      if (Field(e, "operation") == "ShowProgress")
        out.push_back(e);
    }
    return out;
  }
  std::string Status(EFI_STATUS status) { return Take(Probe().StatusMessage(status)); }
};

TEST_F(ProgressTest, LocalFileDrawsFiveAndHundredPercent) {
  StartWithDialog();
  Probe().SetCurrentFile(kFile, 3);
  // Measures the pool memory that the work leaves allocated. It can be zero only because the
  // second report has done equal to total, which ends the file and frees its texts.
  const int64_t leaked = PoolDelta([&] {
    // 200 of 4000 is 5%.
    EXPECT_EQ(Probe().ReportProgress(4000, 4000 / 20), EFI_SUCCESS);
    EXPECT_EQ(Probe().ReportProgress(4000, 4000), EFI_SUCCESS);
  });
  EXPECT_EQ(leaked, 0) << "the kept texts go with the end of the file";
  const auto drawings = Drawings();
  ASSERT_EQ(drawings.size(), 2u);
  EXPECT_EQ(Field(drawings[0], "percent"), "5");
  EXPECT_EQ(Field(drawings[1], "percent"), "100");
  EXPECT_EQ(Field(drawings[0], "title"), "Zk Lazarine");
  EXPECT_EQ(Field(drawings[0], "lines"),
            "Loading Recovery Software from Local Hard Drive\nThis may take a few minutes\n"
            "Copying \"efi/boot/bootx64.efi\" (5%)");
  EXPECT_EQ(Field(drawings[0], "kind") + "|" + Field(drawings[0], "text"), "0|");
  EXPECT_NE(Dialogs().back().summary.find("] 100%"), std::string::npos);
}

TEST_F(ProgressTest, RedrawnOncePerSecondUnlessThePercentageChanges) {
  StartWithDialog();
  Probe().SetCurrentFile(kFile, 0);
  Probe().ReportProgress(1000, 420);
  Probe().ReportProgress(1000, 420);
  EXPECT_EQ(Drawings().size(), 1u) << "same second, same percentage";
  // 421 of 1000 is cut to 42%, so nothing on the screen would change.
  Probe().ReportProgress(1000, 421);
  EXPECT_EQ(Drawings().size(), 1u) << "42 % still";
  // 43% is new, so this is drawn although the second is still the same. The two later reports
  // repeat 43% and are drawn because a second has passed.
  Probe().ReportProgress(1000, 430);
  machine.AdvanceTime(1'000'000);
  Probe().ReportProgress(1000, 430);
  machine.AdvanceTime(1'000'000);
  Probe().ReportProgress(1000, 430);
  const auto drawings = Drawings();
  ASSERT_EQ(drawings.size(), 4u);
  // The dots advance after each drawing in a new second.
  const char* waiting[] = {"This may take a few minutes\n", "This may take a few minutes.\n",
                           "This may take a few minutes.\n", "This may take a few minutes..\n"};
  for (size_t i = 0; i < drawings.size(); ++i) {
    // The text is searched together with the line breaks on both sides, so one dot too many or too
    // few is noticed.
    EXPECT_NE(Field(drawings[i], "lines").find(std::string("\n") + waiting[i]), std::string::npos)
        << i << ": " << Field(drawings[i], "lines");
  }
  EXPECT_EQ(Field(drawings[0], "lines"),
            "Downloading Recovery Software from Network\nThis may take a few minutes\n"
            "Downloading \"efi/boot/bootx64.efi\" (42%)");
}

TEST_F(ProgressTest, HeadingsAndLinesByKindAndName) {
  StartWithDialog();
  struct Case {
    const CHAR16* file;
    UINT32 kind;
    UINT64 total, done;
    const char* heading;
    const char* action;
  };
  // Kind 0 is the network, 1 the embedded device, and both 3 and 7 read as the local drive. A
  // total of 0 must give 0% without a division by zero. With the largest 64-bit total, multiplying
  // the done amount by 100 first would overflow. Half of that odd number is rounded down, so the
  // exact ratio lies just below 50%, yet 50% is what must be shown.
  const Case cases[] = {
      {kFile, 1, 200, 50, "Loading Recovery Software from Embedded OS Recovery Device",
       "Copying \"efi/boot/bootx64.efi\" (25%)"},
      {nullptr, 0, 0, 0, "Downloading Recovery Software from Network", "Downloading (0%)"},
      {nullptr, 7, 300, 100, "Loading Recovery Software from Local Hard Drive", "Copying (33%)"},
      {kFile, 0, ~0ull, ~0ull / 2, "Downloading Recovery Software from Network",
       "Downloading \"efi/boot/bootx64.efi\" (50%)"},
      // A service that reports more than the total shows a full bar, not a wrapped percentage.
      {nullptr, 3, 3, 1000, "Loading Recovery Software from Local Hard Drive", "Copying (100%)"},
      {kFile, 0, 50, 1ull << 63, "Downloading Recovery Software from Network",
       "Downloading \"efi/boot/bootx64.efi\" (100%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Probe().SetCurrentFile(c.file, c.kind);
    // Opens a new second, so the report is drawn whatever percentage the previous row ended with.
    machine.AdvanceTime(1'000'000);
    ASSERT_EQ(Probe().ReportProgress(c.total, c.done), EFI_SUCCESS);
    const std::string lines = Field(Drawings().back(), "lines");
    // The heading is the first line and the action the last. The line between them has the moving
    // dots and is left out of the comparison.
    EXPECT_EQ(lines.substr(0, lines.find('\n')), c.heading);
    EXPECT_EQ(lines.substr(lines.rfind('\n') + 1), c.action);
    // The end of the file, so that the next case fetches its texts again.
    Probe().ReportProgress(c.total, c.total);
  }
}

TEST_F(ProgressTest, EndOfAFileNotDrawnStillEndsItsTexts) {
  StartWithDialog();
  Probe().SetCurrentFile(kFile, 0);
  Probe().ReportProgress(100, 150);  // more than the total: drawn at 100 %
  Probe().ReportProgress(100, 100);  // the end, in the same second at the same percentage
  // The second report has the same percentage in the same second and isn't drawn. It still has to
  // end the file, because texts kept past this point would show up under the next one.
  ASSERT_EQ(Drawings().size(), 1u);
  Probe().SetCurrentFile(kFile, 3);
  machine.AdvanceTime(1'000'000);
  Probe().ReportProgress(1000, 500);
  const std::string lines = Field(Drawings().back(), "lines");
  // The network heading from the first file would appear here if its texts had been kept.
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "Loading Recovery Software from Local Hard Drive");
  EXPECT_EQ(lines.substr(lines.rfind('\n') + 1), "Copying \"efi/boot/bootx64.efi\" (50%)");
}

// A file that failed part-way never reports its end; the next file, from another source or under
// another name, shows its own heading and action.
TEST_F(ProgressTest, ANewFileAfterOneThatFailedPartWayFetchesItsOwnTexts) {
  StartWithDialog();
  // The first three steps keep the name and change only the source, and the last changes the name
  // as well. Either change has to replace the kept texts.
  struct Step {
    const CHAR16* file;
    UINT32 kind;
    const char* heading;
    const char* action;
  } steps[] = {
      {u"recovery.mft", 0, "Downloading Recovery Software from Network", "Downloading \"recovery.mft\" (40%)"},
      {u"recovery.mft", 3, "Loading Recovery Software from Local Hard Drive", "Copying \"recovery.mft\" (40%)"},
      {u"recovery.mft", 1, "Loading Recovery Software from Embedded OS Recovery Device",
       "Copying \"recovery.mft\" (40%)"},
      {kFile, 0, "Downloading Recovery Software from Network", "Downloading \"efi/boot/bootx64.efi\" (40%)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    Probe().SetCurrentFile(step.file, step.kind);
    // Every step reports 40%, so only the new second makes sure that it is drawn.
    machine.AdvanceTime(1'000'000);
    ASSERT_EQ(Probe().ReportProgress(1000, 400), EFI_SUCCESS);  // and no more: the fetch failed
    const std::string lines = Field(Drawings().back(), "lines");
    EXPECT_EQ(lines.substr(0, lines.find('\n')), step.heading);
    EXPECT_EQ(lines.substr(lines.rfind('\n') + 1), step.action);
  }
}

TEST_F(ProgressTest, TextsInThePlatformLanguage) {
  // The language is set before the boot, and both the progress texts and the status line have to
  // follow it.
  SetPlatformLang("ja-JP");
  StartWithDialog();
  Probe().SetCurrentFile(kFile, 0);
  Probe().ReportProgress(10, 5);
  EXPECT_EQ(Field(Drawings().back(), "lines"),
            "ネットワークからリカバリー ソフトウェアをダウンロードしています\n数分かかる場合があります\n"
            "ダウンロード中 \"efi/boot/bootx64.efi\" (50%)");
  EXPECT_EQ(Status(EFI_NOT_FOUND), "実行ステータス: Zk 内部エラー - 800000000000000E");
}

TEST_F(ProgressTest, NoDialogServiceMeansNoScreen) {
  // StartWithDialog would add the service, so the clock is set up by hand here.
  Start();
  Probe().SetTicksPerSecond(kTscHz);
  machine.AdvanceTime(5'000'000);
  // A screen that can't be shown is no reason to fail the transfer: the report still succeeds.
  EXPECT_EQ(Probe().ReportProgress(10, 5), EFI_SUCCESS);
  EXPECT_TRUE(Dialogs().empty());
}

struct StatusCase {
  const char* name;
  EFI_STATUS status;
  const char* line;
};

class StatusLines : public ProgressTest, public ::testing::WithParamInterface<StatusCase> {};

// Asks for the status line directly, so no dialog service is needed. The download-status service
// supplies the text for the download family of codes.
TEST_P(StatusLines, ReadAsTheErrorScreenShowsThem) {
  AddService("download-status");
  Start();
  EXPECT_EQ(Status(GetParam().status), GetParam().line);
}

// The rows cover statuses with a text of their own and the two fallbacks. A status outside the
// recovery's own codes reads as an internal error, and an unlisted one within them, beginning with
// C3, as an unknown error. Errors are printed with 16 hex digits, the warning with 8.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusLines,
    ::testing::Values(
        StatusCase{"Success", EFI_SUCCESS, "Execution Status: Success"},
        StatusCase{"Unsupported", EFI_UNSUPPORTED,
                   "Execution Status: It is only supported to execute a Network Bootstrap Application(NBP)"},
        StatusCase{"Aborted", EFI_ABORTED, "Execution Status: The operation was canceled by the user."},
        StatusCase{"NotFound", EFI_NOT_FOUND, "Execution Status: Zk Internal Error - 800000000000000E"},
        StatusCase{"Warning", EFI_WARN_STALE_DATA, "Execution Status: Zk Internal Error - 00000005"},
        StatusCase{"OemNotOurs", 0xC000000000000005ULL, "Execution Status: Zk Internal Error - C000000000000005"},
        StatusCase{"DownloadUrl", ErrDownloadUrlNotConfigured, "Execution Status: Download URL is not configured"},
        StatusCase{"BadHash", ErrBadFileHash, "Execution Status: A file hash was found to be bad."},
        StatusCase{"Copy", ErrFileCopy, "Execution Status: There was an error copying a file."},
        StatusCase{"NoSource", ErrNoRecoverySource, "Execution Status: No recovery source was found."},
        StatusCase{"LocalLaunch", ErrLocalRecoveryLaunch, "Execution Status: Local recovery failed to launch."},
        StatusCase{"Unlisted", 0xC300000000000013ULL, "Execution Status: Unknown Error - C300000000000013"},
        StatusCase{"OwnZero", 0xC300000000000000ULL, "Execution Status: Unknown Error - C300000000000000"},
        StatusCase{"DownloadFamily", DownloadErrInvalidAddress, "Execution Status: The IP address is not valid."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressTest, DownloadFamilyWithoutTheServiceIsAnInternalError) {
  Start();
  // The same status has a readable text in the table above, where the service is present. Without
  // it the code itself is shown.
  EXPECT_EQ(Status(DownloadErrInvalidAddress), "Execution Status: Zk Internal Error - C000000000010093");
}

TEST_F(ProgressTest, FileLine) {
  Start();
  // With no file set there is no line at all, rather than one with an empty name.
  EXPECT_EQ(Take(Probe().CurrentFileLine()), "<null>");
  Probe().SetCurrentFile(kFile, 0);
  EXPECT_EQ(Take(Probe().CurrentFileLine()), "File: efi/boot/bootx64.efi");
}

// Adds nothing to ProgressTest and only gives these tests a suite name of their own.
class ErrorScreenTest : public ProgressTest {};

TEST_F(ErrorScreenTest, FileErrorsNameTheFile) {
  StartWithDialog();
  Probe().SetCurrentFile(kFile, 0);
  Probe().ShowErrorScreen(ErrBadFileHash, 3);
  // The file is still set, but this error isn't about a file, so the second screen must leave out
  // the file line.
  Probe().ShowErrorScreen(ErrNoRecoverySource, 3);
  const auto calls = Calls("dialog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Field(calls[0], "title"), "Zk Lazarine Failed");
  EXPECT_EQ(Field(calls[0], "lines"),
            "Execution Status: A file hash was found to be bad.\nFile: efi/boot/bootx64.efi\n");
  EXPECT_EQ(Field(calls[0], "buttons"), "Ok");
  EXPECT_EQ(Field(calls[1], "lines"), "Execution Status: No recovery source was found.\n");
}

TEST_F(ErrorScreenTest, CancelAfterExhaustedRetriesCancelsTheRecovery) {
  // The cancel service answers with EFI_DEVICE_ERROR. A cancel that succeeds goes on to reset the
  // machine, whereas this one returns, so the test can look at the calls afterwards.
  AddService("recovery-cancel", "{status: 0x8000000000000007}");
  // The answers are used up in order: the first screen gets button 0, Ok, and the second gets
  // button 1, Cancel.
  StartWithDialog("{answers: [{button: 0}, {button: 1}]}");
  Probe().ShowErrorScreen(ErrDownloadRetriesExhausted, 1);
  EXPECT_TRUE(Calls("recovery-cancel").empty()) << "Ok just returns";
  Probe().ShowErrorScreen(ErrDownloadRetriesExhausted, 1);
  EXPECT_EQ(Calls("recovery-cancel").size(), 1u);
  const auto call = Calls("dialog").back();
  EXPECT_EQ(Field(call, "buttons"), "Ok|Cancel");
  // The default is the index of Ok, so the cancel has to be chosen on purpose.
  EXPECT_EQ(Field(call, "default"), "0");
  EXPECT_EQ(Field(call, "lines"),
            "Execution Status: Multiple attempts to download files from the network have failed.\r\n\r\n"
            "The system must restart before attempting the recovery again.\n"
            "Select \"OK\" to continue or \"Cancel\" to end the recovery process.\n");
}

}  // namespace
}  // namespace zk::recovery::testing
