// The status variables: only the low 32 bits of a final status survive the reset.
#include <gtest/gtest.h>

#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

// Writes and reads status values through the probe and then looks at the variable the machine
// stored. A status has 64 bits but the variable holds four bytes, lowest first, so the error bits
// at the top are lost: ErrFileCopy and EFI_NOT_FOUND both end up as 0x0E.
TEST_F(RecoveryCoreTest, StatusVariablesKeepTheLowBits) {
  struct Case {
    const char* name;
    EFI_STATUS status;
    Bytes stored;
  } cases[] = {
      {"out of resources", EFI_OUT_OF_RESOURCES, {0x09, 0, 0, 0}},
      {"file copy error", ErrFileCopy, {0x0E, 0, 0, 0}},
      {"not found, alike", EFI_NOT_FOUND, {0x0E, 0, 0, 0}},
      {"before the fallback", EFI_SUCCESS, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with all bits set, so that a read that writes nothing can't pass for the success
    // case.
    UINT32 read = 0xFFFFFFFF;
    BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
      ASSERT_EQ(probe->WriteStatus(c.status), EFI_SUCCESS);
      EXPECT_EQ(probe->ReadStatus(&read), EFI_SUCCESS);
    });
    std::optional<zkemu::StoredVariable> stored = Variable(u"OsRecoveryStatus", gZkRecoveryVariableGuid);
    ASSERT_TRUE(stored);
    // 7 is non-volatile, boot service and runtime access together.
    EXPECT_EQ(stored->attributes, 7u);
    EXPECT_EQ(stored->data, c.stored);
    EXPECT_EQ(read, static_cast<UINT32>(c.status));
  }
}

TEST_F(RecoveryCoreTest, ShortStatusCountsItsMissingBytesAsZeroAndAgentVersion) {
  // Two stored bytes {1, 2} read as 0x00000201: the first is the lowest, and the two missing ones
  // count as zero.
  SetRecoveryVariable(u"OsRecoveryStatus", {1, 2});
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    UINT32 read = 0;
    EXPECT_EQ(probe->ReadStatus(&read), EFI_SUCCESS);
    EXPECT_EQ(read, 0x0201u);
    EXPECT_EQ(probe->WriteAgentVersion(0x0304), EFI_SUCCESS);
  });
  // The agent version takes two bytes, lowest first, so 0x0304 is stored as 04 03.
  EXPECT_EQ(Variable(u"OsRecoveryAgentVer", gZkRecoveryVariableGuid)->data, (Bytes{0x04, 0x03}));
}

}  // namespace
}  // namespace zk::recovery::testing
