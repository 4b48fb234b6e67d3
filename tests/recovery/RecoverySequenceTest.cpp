// Whole recoveries from the sources a machine offers: which source is tried first, what a
// failed source leaves behind, the embedded-device refresh, the fallback provider and the error
// exit, each ending in its reset.
#include <gtest/gtest.h>

#include "tests/recovery/RecoveryRunFixture.h"

namespace zk::recovery::testing {
namespace {

TEST_F(RecoveryRun, ALocalDriveImageIsLandedVerifiedAndItsAgentBooted) {
  RequestedByApplication();
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(AgentBooted()) << ConsoleText();
  EXPECT_EQ(ResetType(outcome), "cold");
  const std::vector<std::string> files = AgentFiles();
  for (const char* f : {"\\recovery.mft", "\\recovery.sig", "\\efi\\boot\\bootx64.efi", "\\os\\image.wim"}) {
    EXPECT_NE(std::find_if(files.begin(), files.end(), [&](const std::string& s) { return s.rfind(f, 0) == 0; }),
              files.end())
        << f;
  }
  EXPECT_EQ(Notified("NotifyStarted").size(), 1u);
  ASSERT_EQ(Notified("NotifyFinished").size(), 1u);
  EXPECT_EQ(Notified("NotifyFinished")[0].fields.at("source-kind"), "3");
  EXPECT_FALSE(RecoveryStatus()) << "a recovery that boots its agent writes no status";
}

}  // namespace
}  // namespace zk::recovery::testing
