// The shared UNI reader: a string set kept one language a file, identifiers the reference keeps
// untranslated, and what a translation file may not do.
#include "tools/uni/UniSource.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zktools::uni {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Feeds all the texts to one Reader, so the languages pile up in the order of the files and the
// first file's first #langdef becomes the reference. The file list must not be empty, because its
// first name is also handed to Check as the input to blame. With `required` left empty, Check
// accepts whatever languages it finds.
StringTable Load(const Files& files, const std::vector<std::string>& required = {}) {
  Reader reader;
  for (const auto& [name, text] : files) {
    std::istringstream in(text);
    reader.Read(in, name);
  }
  return Check(reader.Languages(), required, files.front().first);
}

// The three identifiers get the numbers 1, 2 and 3 in this order. The first text has to repeat the
// name in #langdef, or Check refuses the set.
const std::string kEnglish =
    "#langdef en-US \"English\"\n"                                       // 1
    "#string STR_NAME #language en-US \"English\"\n"                     // 2
    "#string STR_DEBUG #untranslated #language en-US \"Port 80 codes\"\n"  // 3
    "#string STR_SPEED #language en-US \"%d MHz\"\n";                    // 4
const std::string kGerman =
    "#langdef de-DE \"Deutsch\"\n"                    // 1
    "#string STR_NAME #language de-DE \"Deutsch\"\n"  // 2
    "#string STR_SPEED #language de-DE \"%d MHz\"\n"; // 3

// Reads one little-endian unit. There is no bounds check: both `at` and `at + 1` must lie inside
// the vector.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(UniSourceTest, OneFileALanguageAndUntranslatedIdentifiersSkippedInTranslations) {
  const StringTable table = Load({{"en-US.uni", kEnglish}, {"de-DE.uni", kGerman}}, {"en-US", "de-DE"});
  ASSERT_EQ(table.ids, (std::vector<std::string>{"STR_NAME", "STR_DEBUG", "STR_SPEED"}));
  EXPECT_EQ(table.Number("STR_SPEED"), 3);
  // Numbers start at 1, so 0 is free to mean that the identifier is unknown.
  EXPECT_EQ(table.Number("STR_NONE"), 0);

  const std::vector<uint8_t> bytes = BuildPackages(table);
  // The German package: header (46 + "de-DE\0"), then "Deutsch", a skip of one, "%d MHz", end.
  const size_t english = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16);
  // Steps over the 4-byte total length, the whole English package and the 52-byte German header,
  // to the first string block.
  size_t at = 4 + english + 52;
  ASSERT_EQ(bytes[at], 0x14);
  at += 1 + 2 * 8;  // "Deutsch" and its terminator
  EXPECT_EQ(bytes[at], 0x22) << "SKIP1 for the untranslated identifier";
  EXPECT_EQ(bytes[at + 1], 1);
  EXPECT_EQ(bytes[at + 2], 0x14);
  // The unit follows the block type at `at + 2`, so this is the first character of "%d MHz".
  EXPECT_EQ(Le16(bytes, at + 3), u'%');
}

// One refused input. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores; `expected` may be any part of the message.
struct Refusal {
  const char* name;
  Files files;
  const char* expected;
};

class UniSourceRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(UniSourceRefuses, WithFileAndLine) {
  try {
    Load(GetParam().files);
    // FAIL returns from the test, so a set that loads without an exception cannot pass.
    FAIL() << "accepted";
  } catch (const SourceError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Translations, UniSourceRefuses,
    ::testing::Values(
        Refusal{"TranslatesAnUntranslatedId",
                {{"en-US.uni", kEnglish},
                 {"de-DE.uni", kGerman + "#string STR_DEBUG #language de-DE \"Port-80-Codes\"\n"}},
                "de-DE.uni:4: error: STR_DEBUG stays in en-US only (#untranslated); de-DE must not define it"},
        Refusal{"LacksAnIdInItsOwnFile",
                {{"en-US.uni", kEnglish},
                 {"de-DE.uni", "#langdef de-DE \"Deutsch\"\n#string STR_NAME #language de-DE \"Deutsch\"\n"}},
                "de-DE.uni:2: error: de-DE lacks STR_SPEED (defined for en-US at line 4)"},
        Refusal{"ChangesASpecifier",
                {{"en-US.uni", kEnglish},
                 {"de-DE.uni", "#langdef de-DE \"Deutsch\"\n#string STR_NAME #language de-DE \"Deutsch\"\n"
                               "#string STR_SPEED #language de-DE \"%s MHz\"\n"}},
                "de-DE.uni:3: error: STR_SPEED for de-DE has the format specifiers %s, en-US has %d"},
        Refusal{"MarksItsOwnEntryUntranslated",
                {{"en-US.uni", kEnglish},
                 {"de-DE.uni", "#langdef de-DE \"Deutsch\"\n#string STR_NAME #language de-DE \"Deutsch\"\n"
                               "#string STR_SPEED #untranslated #language de-DE \"%d MHz\"\n"}},
                "de-DE.uni:3: error: #untranslated belongs to en-US only"},
        Refusal{"RedefinesALanguage", {{"en-US.uni", kEnglish}, {"again.uni", "#langdef en-US \"English\"\n"}},
                "again.uni:1: error: language en-US is defined twice"},
        Refusal{"UntranslatedOutsideAnEntry", {{"en-US.uni", "#langdef en-US \"English\"\n#untranslated\n"}},
                "en-US.uni:2: error: #untranslated outside a #string entry"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zktools::uni
