// zkemu booting the recovery sample as a user would: the report shows what the driver start
// armed and fetched, and no secret of the settings provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An unset variable reads as an empty string, so without ZK_BINARY_DIR the program path below
// becomes "/zkemu" and without ZK_SOURCE_DIR the shell runs a bare cd.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

TEST(StartZkemu, RecoveryNeededSampleReportsTheStartAndNoSecret) {
  const std::string zkemu = Env("ZK_BINARY_DIR") + "/zkemu";
  ASSERT_EQ(::access(zkemu.c_str(), X_OK), 0) << "zkemu is not built";
  // The process id keeps test processes that run side by side from writing to the same report.
  // Both formats can share the name, because the shell's > truncates the file on each run.
  const std::string out = ::testing::TempDir() + "/zkemu-recovery-" + std::to_string(::getpid());
  for (const char* format : {"", " --json"}) {
    SCOPED_TRACE(format);
    // The sample path is relative, hence the cd into the source tree first. Standard error goes
    // into the same file, so the secret check below covers messages as well as the report.
    const std::string command = "cd " + Env("ZK_SOURCE_DIR") + " && " + zkemu + " boot" + format +
                                " samples/scenarios/recovery-needed.yaml >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_THAT(report, HasSubstr("RecoveryRequestProtocol"));
    EXPECT_THAT(report, HasSubstr("RecoveryPendingMarker"));
    EXPECT_THAT(report, HasSubstr("in group ReadyToBoot"));
    EXPECT_THAT(report, HasSubstr("in group EndOfDxe"));
    EXPECT_THAT(report, HasSubstr("NotifyGetToken: EFI_SUCCESS"));
    // The address fragment is looked for both as written and percent-encoded (%40 stands for @),
    // since a report could carry a URL in either form.
    for (const char* secret : {"p@host.example/", "p%40host", "svc-recovery", "agent-pass-9"}) {
      EXPECT_THAT(report, Not(HasSubstr(secret)));
    }
  }
}

TEST(StartZkemu, FastBootSwitchOffSampleMeetsItsExpectations) {
  // All output is discarded: the exit status alone tells whether the expectations in the sample
  // were met.
  const std::string command = "cd " + Env("ZK_SOURCE_DIR") + " && " + Env("ZK_BINARY_DIR") +
                              "/zkemu boot --quiet samples/scenarios/recovery-fast-boot-off.yaml >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sample's expect: block is not met";
}

}  // namespace
