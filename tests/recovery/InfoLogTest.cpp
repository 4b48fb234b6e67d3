// The information log on the emulated machine: only a log that exists is updated, in place,
// with its size and the non-volatile attributes.
#include <gtest/gtest.h>

#include "recovery/core/RecoveryVariables.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

TEST_F(RecoveryCoreTest, AbsentInformationLogCreatesNothing) {
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    const InfoLogSource source = {7, 0};
    EXPECT_EQ(probe->LogSources(&source, 1), EFI_NOT_FOUND);
    EXPECT_EQ(probe->LogEvent(InfoLogNoSource), EFI_NOT_FOUND);
    EXPECT_EQ(probe->LogAedRefreshed(), EFI_NOT_FOUND);
  });
  // A refused update must not leave a new, partly filled log behind.
  EXPECT_FALSE(Variable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid));
}

TEST_F(RecoveryCoreTest, InformationLogFieldsLandInPlace) {
  Bytes log(64, 0x5A);
  // The log has to exist before the module runs, since the calls update it but do not create it.
  // Attribute value 7 is non-volatile with boot service and runtime access.
  SetVariable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid, 7, log);
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    const InfoLogSource sources[] = {{0x0203, 1}, {0x0102, 0}};
    EXPECT_EQ(probe->LogSources(sources, 2), EFI_SUCCESS);
    EXPECT_EQ(probe->LogEvent(InfoLogSourceFilesFailed), EFI_SUCCESS);
    EXPECT_EQ(probe->LogAedRefreshed(), EFI_SUCCESS);
  });
  std::optional<zkemu::StoredVariable> stored = Variable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid);
  ASSERT_TRUE(stored);
  // Starting from the old bytes makes the comparison cover what must not change: the size of 64,
  // bytes 13 to 39 and 41 to 43, and the tail from 48 on.
  Bytes expected = log;
  // Two entries of six bytes follow the count, so the head is 13 bytes; 0x0203 is stored as 03 02.
  const Bytes head = {2, 0x03, 0x02, 1, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0};
  std::copy(head.begin(), head.end(), expected.begin());
  expected[40] = 1;
  expected[44] = 2;
  expected[45] = expected[46] = expected[47] = 0;
  EXPECT_EQ(stored->data, expected);
}

}  // namespace
}  // namespace zk::recovery::testing
