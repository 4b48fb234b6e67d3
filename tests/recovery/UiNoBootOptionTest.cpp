// The missing-boot-option notice of the real recovery driver, asked for by another driver
// through RecoveryRequestProtocol at Ready-to-Boot.
#include <cstdlib>
#include <sstream>

#include "emulator/cli/Command.h"
#include "emulator/testing/BootFixture.h"

namespace zk::recovery::testing {
namespace {

// Checks that the notice about a missing UEFI boot option either resets the machine or hands
// control back to the driver that asked for it. The fixture tests add their services before Boot,
// then judge the run from its outcome and from the recorded dialogs and calls. The last test goes
// through the zkemu command instead and reads the printed screen.
class UiNoBootOptionTest : public zkemu::testing::BootFixture {};

TEST_F(UiNoBootOptionTest, RestartResetsWarm) {
  AddService("dialog", "{answers: [default]}");
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 0}]}");
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(outcome.Reset());
  EXPECT_EQ(*outcome.resetType, EfiResetWarm);
  const auto dialogs = Events(zkemu::TraceKind::Dialog);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].summary.find(">[ Restart ]<"), std::string::npos) << dialogs[0].summary;
}

TEST_F(UiNoBootOptionTest, ContinueReturnsToTheCaller) {
  AddService("dialog", "{answers: [default]}");
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 1}]}");
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_FALSE(outcome.Reset());
  const auto calls = Calls("recovery-request-caller");
  // The caller's single request leaves two entries, and the status it got back is in the second,
  // so the size is asserted before indexing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_SUCCESS");
  EXPECT_EQ(Calls("dialog").at(0).fields.at("buttons"), "Continue");
}

TEST_F(UiNoBootOptionTest, WithoutADialogServiceTheCallerLearnsIt) {
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 0}]}");
  Boot();
  const auto calls = Calls("recovery-request-caller");
  ASSERT_EQ(calls.size(), 2u);
  // The same request with argument 0 resets the machine when a dialog can be shown; here it comes
  // back to the caller with an error.
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_NOT_FOUND");
}

// The sample scenario as zkemu boot shows it: the notice as a framed dialog, then the reset.
TEST(UiNoBootOptionSample, ZkemuBootShowsTheFramedNotice) {
  const char* source = std::getenv("ZK_SOURCE_DIR");
  // Building a std::string from a null pointer is undefined, so the test stops here when the
  // variable is unset.
  ASSERT_NE(source, nullptr);
  std::ostringstream out, err;
  zkemu::CommandIo io{out, err, "zkemu"};
  const int code =
      zkemu::RunZkemu({"zkemu", "boot", std::string(source) + "/samples/scenarios/no-uefi-boot-option.yaml"}, io);
  const std::string screen = out.str();
  EXPECT_EQ(code, 0) << screen << err.str();
  EXPECT_NE(screen.find("+------------------------------ Zk Lazarine ------------------------------+\n"
                        "| Recover after Boot Failure is enabled but no hard drive boot option is  |\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("| >[ Restart ]<"), std::string::npos);
  EXPECT_LT(screen.find(">[ Restart ]<"), screen.find("[ResetSystem warm"));
  EXPECT_NE(screen.find("expectations: all met"), std::string::npos);
}

}  // namespace
}  // namespace zk::recovery::testing
