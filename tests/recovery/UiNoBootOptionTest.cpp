// The missing-boot-option notice of the real recovery driver, asked for by another driver
// through RecoveryRequestProtocol at Ready-to-Boot.
#include "emulator/testing/BootFixture.h"

namespace zk::recovery::testing {
namespace {

class UiNoBootOptionTest : public zkemu::testing::BootFixture {};

TEST_F(UiNoBootOptionTest, RestartResetsWarm) {
  AddService("dialog", "{answers: [default]}");
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 0}]}");
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(outcome.Reset());
  EXPECT_EQ(*outcome.resetType, EfiResetWarm);
  const auto dialogs = Events("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].summary.find(">[ Restart ]<"), std::string::npos) << dialogs[0].summary;
}

TEST_F(UiNoBootOptionTest, ContinueReturnsToTheCaller) {
  AddService("dialog", "{answers: [default]}");
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 1}]}");
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_FALSE(outcome.Reset());
  const auto calls = Calls("recovery-request-caller");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_SUCCESS");
  EXPECT_EQ(Calls("dialog").at(0).fields.at("buttons"), "Continue");
}

TEST_F(UiNoBootOptionTest, WithoutADialogServiceTheCallerLearnsIt) {
  AddService("recovery-request-caller", "{calls: [{report-no-uefi-boot-option: 0}]}");
  Boot();
  const auto calls = Calls("recovery-request-caller");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_NOT_FOUND");
}

}  // namespace
}  // namespace zk::recovery::testing
