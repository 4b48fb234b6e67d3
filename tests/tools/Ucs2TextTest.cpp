#include <gtest/gtest.h>

#include <optional>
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

// Scenario texts, state files and string sources come in as UTF-8: what is not well-formed, or
// does not fit the target, is refused instead of turning into other characters.
TEST(Ucs2TextTest, Utf8IsReadStrictly) {
  struct Row {
    const char* name;
    std::string utf8;
    bool supplementary;
    std::optional<std::u16string> text;
  };
  const Row rows[] = {
      {"ASCII and two and three bytes", "Z\xC3\xA9\xE6\x97\xA5", false, u"Z\u00E9\u65E5"},
      {"empty", "", false, u""},
      {"beyond U+FFFF refused", "\xF0\x9F\x98\x80", false, std::nullopt},
      {"beyond U+FFFF as a pair", "\xF0\x9F\x98\x80", true, std::u16string{0xD83D, 0xDE00}},
      {"cut short", "A\xE6\x97", false, std::nullopt},
      {"continuation byte alone", "\x80", false, std::nullopt},
      {"overlong slash", "\xC0\xAF", false, std::nullopt},
      {"overlong three bytes", "\xE0\x80\xAF", false, std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", true, std::nullopt},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", true, std::nullopt},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zktools::Utf8ToUtf16(row.utf8, row.supplementary), row.text);
    if (row.text) {
      EXPECT_EQ(zktools::Ucs2ToUtf8(*row.text), row.utf8) << "and back";
    }
  }
}

}  // namespace
