#include <gtest/gtest.h>

#include <string>

#include "tools/common/Ucs2Text.h"

namespace {

// Firmware text reaches traces, reports and JSON through this conversion, so whatever a driver
// puts into a UCS-2 string must come out as valid UTF-8.
TEST(Ucs2TextTest, EveryUnitGivesValidUtf8) {
  struct Row {
    const char* name;
    std::u16string text;
    std::string utf8;
  };
  const Row rows[] = {
      {"ASCII", u"Zk", "Zk"},
      {"two and three bytes", u"\u00E9\u65E5", "\xC3\xA9\xE6\x97\xA5"},
      {"surrogate pair", std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::u16string{u'A', 0xD800, u'B'},
       "A\xEF\xBF\xBD"
       "B"},
      {"lone low surrogate at the end", std::u16string{u'A', 0xDC00}, "A\xEF\xBF\xBD"},
      {"pair in the wrong order", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zktools::Ucs2ToUtf8(row.text), row.utf8);
  }
}

}  // namespace
