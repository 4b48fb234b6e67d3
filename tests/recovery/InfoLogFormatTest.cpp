// Field edits of the information log: offsets, counting and the bounds of a short log.
#include <gtest/gtest.h>

#include <vector>

#include "recovery/core/InfoLogFormat.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<UINT8>;

TEST(InfoLogFormat, SourcesLandAtTheirOffsetsAndOtherBytesStay) {
  Bytes log(64, 0xAA);
  const InfoLogSource sources[] = {{0x0102, 3}, {0x0A0B, 0}, {7, 1}, {8, 0}, {9, 3}};
  ApplyInfoLogSources(log.data(), log.size(), sources, 5);
  Bytes expected(64, 0xAA);
  expected[0] = 4;  // sources beyond the fourth are not logged
  // Behind the count byte an entry takes six bytes: the number in two and the second value in
  // four, low byte first. {0x0102, 3} becomes 02 01 03 00 00 00, and the four entries fill bytes 1
  // to 24.
  const Bytes entries = {0x02, 0x01, 3, 0, 0, 0, 0x0B, 0x0A, 0, 0, 0, 0, 7, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0};
  std::copy(entries.begin(), entries.end(), expected.begin() + 1);
  EXPECT_EQ(log, expected);

  ApplyInfoLogSources(log.data(), log.size(), sources, 1);
  EXPECT_EQ(log[0], 1);
  // Byte 7 starts the second entry (1 + 6) and still holds the low byte of 0x0A0B from the call
  // before.
  EXPECT_EQ(log[7], 0x0B) << "earlier entries beyond the count are not cleared";
}

TEST(InfoLogFormat, EventAndRefreshFlag) {
  Bytes log(48, 0x55);
  ApplyInfoLogEvent(log.data(), log.size(), InfoLogSourceFilesFailed);
  ApplyInfoLogEvent(log.data(), log.size(), InfoLogExportFailed);
  ApplyInfoLogAedRefreshed(log.data(), log.size());
  Bytes expected(48, 0x55);
  // The flag is the single byte 40, so bytes 41 to 43 keep 0x55. The event takes four bytes from
  // 44 on, and the second event replaces the first.
  expected[40] = 1;
  expected[44] = 4;
  expected[45] = expected[46] = expected[47] = 0;
  EXPECT_EQ(log, expected);
}

TEST(InfoLogFormat, ShortLogWritesOnlyWhatFits) {
  // The count is how many whole entries fit, at most four: 1 + 2 * 6 = 13, so 12 bytes hold one
  // entry and 13 hold two. The flag needs a log of 41 bytes and the event one of 48.
  struct Case {
    size_t size;
    UINT8 count;
    bool aed;
    bool event;
  } cases[] = {{1, 0, false, false}, {7, 1, false, false}, {12, 1, false, false}, {13, 2, false, false},
               {41, 4, true, false}, {47, 4, true, false}, {48, 4, true, true}};
  const InfoLogSource sources[] = {{1, 0}, {2, 1}, {3, 3}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Guard bytes after the stored size catch any write beyond it.
    Bytes buffer(c.size + 8, 0xCC);
    ApplyInfoLogSources(buffer.data(), c.size, sources, 4);
    ApplyInfoLogAedRefreshed(buffer.data(), c.size);
    ApplyInfoLogEvent(buffer.data(), c.size, InfoLogBootFailed);
    EXPECT_EQ(buffer[0], c.count);
    for (size_t i = c.size; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xCC) << "byte " << i;
    }
    if (c.aed) {
      EXPECT_EQ(buffer[40], 1);
    }
    if (c.event) {
      EXPECT_EQ(buffer[44], 5);
    }
  }
}

}  // namespace
}  // namespace zk::recovery
