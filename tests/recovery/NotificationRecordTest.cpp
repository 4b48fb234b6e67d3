// The notification record as it crosses to the SMM handler, byte by byte, and the check of a
// token reply.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recovery/core/Notification.h"

namespace zk::recovery {
namespace {

// Checks how BuildNotificationRecord lays out a record and when TokenFromReply accepts one.
// BytesOf copies the raw bytes of a record, so the first test compares the exact layout, padding
// included, and its expected size is 39 bytes: 32 of request data and 7 more.
std::vector<uint8_t> BytesOf(const NotificationRecord& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof(record));
}

TEST(NotificationRecord, Layout) {
  uint8_t data[32];
  for (int i = 0; i < 32; ++i) {
    data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  NotificationRecord record;
  std::memset(&record, 0xEE, sizeof(record));  // every byte is written
  BuildNotificationRecord(&record, data, 0x1FF, 0x04030201, 1);
  std::vector<uint8_t> expected(data, data + 32);
  // 0x1FF is cut to its low byte 0xFF, 0x04030201 follows with its lowest byte first, then come a
  // zero byte and the final 1.
  expected.insert(expected.end(), {0xFF, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01});
  EXPECT_EQ(BytesOf(record), expected);

  BuildNotificationRecord(&record, nullptr, 3, 0, 0);
  expected.assign(39, 0);
  expected[32] = 3;
  EXPECT_EQ(BytesOf(record), expected) << "no request data sends zeros";
}

TEST(NotificationRecord, TokenReplyMustBeOneRecordLong) {
  NotificationRecord reply{};
  for (int i = 0; i < 32; ++i) {
    reply.RequestData[i] = static_cast<uint8_t>(i + 1);
  }
  // One byte too few and one too many are refused like an empty reply.
  for (UINTN length : {UINTN{0}, UINTN{38}, UINTN{40}}) {
    SCOPED_TRACE(length);
    uint8_t token[32] = {};
    EXPECT_EQ(TokenFromReply(reply, length, token), EFI_BAD_BUFFER_SIZE);
    // A refused reply must leave the caller's token untouched.
    EXPECT_EQ(std::vector<uint8_t>(token, token + 32), std::vector<uint8_t>(32, 0));
  }
  uint8_t token[32] = {};
  ASSERT_EQ(TokenFromReply(reply, 39, token), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(token, reply.RequestData, 32), 0);
}

}  // namespace
}  // namespace zk::recovery
