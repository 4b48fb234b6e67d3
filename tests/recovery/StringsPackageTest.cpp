// The compiled string sets as the driver carries them: a total length, then one string package
// per language in the fixed order, each with its header and one UCS-2 block per string.
#include <gtest/gtest.h>

#include <string>

#include "platform/lib/Core.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {
namespace {

// One compiled set: size is the expected length of the whole array in bytes, and strings the
// number of identifiers each language must define.
struct SetCase {
  const char* name;
  const UINT8* array;
  UINT32 size;
  UINTN strings;
};

class StringsPackageTest : public ::testing::TestWithParam<SetCase> {};

// Two positions are kept: at walks from package to package by the stored lengths, while offset
// walks the blocks inside one. Each package must end where both agree, so a wrong length or a
// missing string cannot pass.
TEST_P(StringsPackageTest, LayoutOfEveryPackage) {
  static const char* const kTags[] = {"en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
                                      "nl-BE", "no-NO", "pt-PT", "sv-SV", "zh-CN", "zh-TW", "ru-RU"};
  const SetCase& set = GetParam();
  ASSERT_EQ(ReadLe32(set.array), set.size);
  // The total length takes the first 4 bytes and counts itself, so the walk starts at 4 and must
  // end at exactly set.size.
  UINTN at = 4;
  for (const char* tag : kTags) {
    SCOPED_TRACE(tag);
    const UINT8* p = set.array + at;
    const UINT32 header = ReadLe32(p);
    const UINT32 length = header & 0xFFFFFF;
    EXPECT_EQ(header >> 24, 0x04u);
    // Each tag has 5 characters, so the header is 46 + 5 + 1 = 52 bytes, and the strings start
    // right behind it.
    EXPECT_EQ(ReadLe32(p + 4), 52u);
    EXPECT_EQ(ReadLe32(p + 8), 52u);
    for (int i = 12; i < 44; ++i)
      EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(ReadLe16(p + 44), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 46)), tag);
    UINTN offset = 52;
    for (UINTN id = 1; id <= set.strings; ++id) {
      // 0x14 marks a UCS-2 string block. The check is an ASSERT because after any other block type
      // the walk would read text as block headers.
      ASSERT_EQ(p[offset], 0x14) << "string " << id;
      offset += 1;
      // The text is read in units of two bytes, since a single zero byte is ordinary: "A" is
      // stored as 41 00.
      while (ReadLe16(p + offset) != 0)
        offset += 2;
      offset += 2;
    }
    EXPECT_EQ(p[offset], 0x00) << "end block";
    // The one-byte end block belongs to the package, hence the + 1.
    EXPECT_EQ(offset + 1, length);
    at += length;
  }
  EXPECT_EQ(at, set.size);
}

INSTANTIATE_TEST_SUITE_P(Sets, StringsPackageTest,
                         ::testing::Values(SetCase{"RecoveryUi", RecoveryUiStrings, RecoveryUiStringsSize, 67},
                                           SetCase{"ButtonCaption", ButtonCaptionStrings, ButtonCaptionStringsSize, 8},
                                           SetCase{"SecureBootPrompt", SecureBootPromptStrings,
                                                   SecureBootPromptStringsSize, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk::recovery
