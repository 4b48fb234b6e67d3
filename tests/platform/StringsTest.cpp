/*
 * Pins down the results and edge cases of the string routines for both CHAR16 and CHAR8 text:
 * lengths, bounded copying and appending, comparison and search, conversion, pool duplicates and
 * number parsing. The routines that need no pool are called directly, while the duplicates go
 * through Probe(), with Own freeing what they return. Narrow turns CHAR16 results into ASCII so
 * that they compare with plain literals. Copying, appending and parsing are driven by tables whose
 * row text or name goes into SCOPED_TRACE, so a failure says which row broke.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"
#include "tests/platform/PlatformProbeFixture.h"
#include "tests/platform/Ucs2Text.h"

namespace {

using zktest::Narrow;

// Lengths count characters without the terminator, sizes count bytes with it: "abc" is 3
// characters but (3 + 1) * 2 = 8 bytes. A null string has size 0 while an empty ASCII string has
// size 1, so the size tells the two apart.
TEST(StringsTest, Lengths) {
  EXPECT_EQ(zk::StrLen(u"abc"), 3u);
  EXPECT_EQ(zk::StrLen(nullptr), 0u);
  EXPECT_EQ(zk::StrSize(u"abc"), 8u);
  EXPECT_EQ(zk::StrSize(nullptr), 0u);
  EXPECT_EQ(zk::AsciiStrSize(""), 1u);
  // No terminator follows the four characters, so the bounded length must stop at the limit
  // instead of reading past the array.
  const CHAR16 unterminated[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(zk::StrnLenS(unterminated, 4), 4u);
  EXPECT_EQ(zk::StrnLenS(u"ab", 4), 2u);
  EXPECT_EQ(zk::AsciiStrnLenS("abcdef", 3), 3u);

  // No string is longer than the limit, even without a terminator in reach of it.
  std::vector<CHAR16> huge(zk::kMaxStringLength + 10, u'x');
  // The terminator sits at index kMaxStringLength + 9, beyond the limit, so StrLen must answer the
  // limit itself and not the true length.
  huge.back() = 0;
  EXPECT_EQ(zk::StrLen(huge.data()), zk::kMaxStringLength);
}

// Baseline: "ab" into 8 characters succeeds; each row changes one thing.
TEST(StringsTest, CopyStatuses) {
  struct Row {
    const char* name;
    // Capacity claimed to the routine, in characters with the terminator included. The real array
    // holds 16, so a row that claims more must be refused before anything is written.
    UINTN destMax;
    const CHAR16* source;
    UINTN length;  // for StrnCpyS; ~0 means StrCpyS
    EFI_STATUS status;
    const char* result;  // the destination afterwards (it starts as "old")
  };
  // Marks rows for the routine without a length argument; it is never passed on as a length.
  const UINTN kWhole = ~static_cast<UINTN>(0);
  // "ab" needs 3 characters with its terminator, so 3 fits and 2 does not. With a length, only the
  // part to be copied counts: 2 of "abcdef" fit in 3, but 3 of them need 4. Each failing row
  // expects "old", meaning a refused copy leaves the destination as it was.
  const Row rows[] = {
      {"fits", 8, u"ab", kWhole, EFI_SUCCESS, "ab"},
      {"exact fit with terminator", 3, u"ab", kWhole, EFI_SUCCESS, "ab"},
      {"one short", 2, u"ab", kWhole, EFI_BUFFER_TOO_SMALL, "old"},
      {"empty source", 8, u"", kWhole, EFI_SUCCESS, ""},
      {"zero size", 0, u"ab", kWhole, EFI_INVALID_PARAMETER, "old"},
      {"size above the limit", zk::kMaxStringLength + 1, u"ab", kWhole, EFI_INVALID_PARAMETER, "old"},
      {"null source", 8, nullptr, kWhole, EFI_INVALID_PARAMETER, "old"},
      {"n shorter than source", 8, u"abcdef", 3, EFI_SUCCESS, "abc"},
      {"n longer than source", 8, u"ab", 50, EFI_SUCCESS, "ab"},
      {"n fits though source does not", 3, u"abcdef", 2, EFI_SUCCESS, "ab"},
      {"n too long for destination", 3, u"abcdef", 3, EFI_BUFFER_TOO_SMALL, "old"},
      {"n above the limit", 8, u"ab", zk::kMaxStringLength + 1, EFI_INVALID_PARAMETER, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set up anew for each row, so that an untouched destination can be told from an emptied one.
    CHAR16 dest[16] = u"old";
    const UINTN destMax = row.destMax;
    const EFI_STATUS status = row.length == kWhole ? zk::StrCpyS(dest, destMax, row.source)
                                                   : zk::StrnCpyS(dest, destMax, row.source, row.length);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(Narrow(dest), row.result);
  }
  CHAR16 dest[4];
  EXPECT_EQ(zk::StrCpyS(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  // Overlapping source and destination are refused, not smeared.
  CHAR16 overlap[16] = u"abcdef";
  // The destination starts at the source's third character. A plain forward copy would write 'a'
  // over 'c' and later read that 'a' back as source text.
  EXPECT_EQ(zk::StrCpyS(overlap + 2, 10, overlap), EFI_ACCESS_DENIED);
  EXPECT_EQ(Narrow(overlap), "abcdef");
  EXPECT_EQ(zk::StrCpyS(dest, 4, u"abc"), EFI_SUCCESS);
}

TEST(StringsTest, ConcatenateStatuses) {
  struct Row {
    const char* name;
    const CHAR16* initial;
    // Capacity of the whole destination, counting the text already in it and the terminator, not
    // the room left.
    UINTN destMax;
    const CHAR16* source;
    UINTN length;
    EFI_STATUS status;
    const char* result;
  };
  const UINTN kWhole = ~static_cast<UINTN>(0);
  // "ab" plus "cd" plus the terminator needs 5, so 4 is one short. When no terminator lies within
  // destMax, as with "abcd" in 4, the status is EFI_BAD_BUFFER_SIZE and not EFI_BUFFER_TOO_SMALL.
  // Appending nothing to a full "abc" in 4 still succeeds, since 3 + 0 + 1 = 4.
  const Row rows[] = {
      {"fits", u"ab", 8, u"cd", kWhole, EFI_SUCCESS, "abcd"},
      {"exact fit", u"ab", 5, u"cd", kWhole, EFI_SUCCESS, "abcd"},
      {"one short", u"ab", 4, u"cd", kWhole, EFI_BUFFER_TOO_SMALL, "ab"},
      {"destination not terminated within size", u"abcd", 4, u"x", kWhole, EFI_BAD_BUFFER_SIZE, "abcd"},
      {"empty source on full destination", u"abc", 4, u"", kWhole, EFI_SUCCESS, "abc"},
      {"n limits source", u"ab", 5, u"cdef", 2, EFI_SUCCESS, "abcd"},
      {"null source", u"ab", 8, nullptr, kWhole, EFI_INVALID_PARAMETER, "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 dest[16] = {};
    // The + 1 takes the terminator along.
    std::copy(row.initial, row.initial + zk::StrLen(row.initial) + 1, dest);
    const EFI_STATUS status = row.length == kWhole ? zk::StrCatS(dest, row.destMax, row.source)
                                                   : zk::StrnCatS(dest, row.destMax, row.source, row.length);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(Narrow(dest), row.result);
  }
  // The ASCII forms share the rules.
  CHAR8 ascii[6] = "ab";
  // These calls build on one another in the same 6 bytes: 2 + 3 + 1 fills them exactly, so one
  // more character is refused. Later "tool" takes 5, which leaves room for just the one character
  // that the last call appends.
  EXPECT_EQ(zk::AsciiStrCatS(ascii, sizeof(ascii), "cde"), EFI_SUCCESS);
  EXPECT_STREQ(ascii, "abcde");
  EXPECT_EQ(zk::AsciiStrCatS(ascii, sizeof(ascii), "f"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(zk::AsciiStrCpyS(ascii, sizeof(ascii), "toolong"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(zk::AsciiStrnCpyS(ascii, sizeof(ascii), "toolong", 4), EFI_SUCCESS);
  EXPECT_STREQ(ascii, "tool");
  EXPECT_EQ(zk::AsciiStrnCatS(ascii, sizeof(ascii), "ong", 1), EFI_SUCCESS);
  EXPECT_STREQ(ascii, "toolo");
}

// Where the strings differ, only the sign or being non-zero is checked, so callers should not
// count on a particular value. Null compares equal to an empty string.
TEST(StringsTest, Compare) {
  EXPECT_EQ(zk::StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(zk::StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(zk::StrCmp(u"abcd", u"abc"), 0);
  EXPECT_LT(zk::StrCmp(u"", u"a"), 0);
  EXPECT_EQ(zk::StrCmp(nullptr, u""), 0);
  // Characters compare unsigned: a character above 0x7FFF is greater, not negative.
  EXPECT_GT(zk::StrCmp(u"\uFFFF", u"a"), 0);
  // As a signed char 0xE9 would be negative and sort before 'a'; read unsigned it is 233 against
  // 97.
  EXPECT_GT(zk::AsciiStrCmp("\xE9", "a"), 0);
  EXPECT_EQ(zk::StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(zk::StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(zk::StrnCmp(u"ab", u"ab", 10), 0);
  EXPECT_EQ(zk::StriCmp(u"LZ_AED", u"lz_aed"), 0);
  EXPECT_NE(zk::StriCmp(u"\u00C4", u"\u00E4"), 0);  // only ASCII letters fold
  // The semicolon is at index 5, just outside the 5 characters compared.
  EXPECT_EQ(zk::StrniCmp(u"EN-us;fr", u"en-US", 5), 0);
  EXPECT_EQ(zk::AsciiStriCmp("Recovery.MFT", "recovery.mft"), 0);
  // Folding decides the sign here: 'c' comes before 'd', whereas a case-sensitive comparison would
  // stop at 'a' (0x61) against 'A' (0x41) and give the opposite.
  EXPECT_LT(zk::AsciiStrniCmp("abc", "ABD", 3), 0);
  EXPECT_EQ(zk::AsciiStrnCmp("abc", "abd", 2), 0);

  const CHAR16* hay = u"efi\\boot\\bootx64.efi";
  // "boot" also occurs at index 9, so this checks that the first match is returned.
  EXPECT_EQ(zk::StrStr(hay, u"boot"), hay + 4);
  EXPECT_EQ(zk::StrStr(hay, u"bootx64.efi"), hay + 9);
  EXPECT_EQ(zk::StrStr(hay, u""), hay);
  EXPECT_EQ(zk::StrStr(hay, u"efi2"), nullptr);
  EXPECT_EQ(zk::AsciiStrStr("abc", "abcd"), nullptr);
  EXPECT_EQ(zk::AsciiStrStr(nullptr, "a"), nullptr);
}

TEST(StringsTest, CaseAndConversion) {
  CHAR16 text[] = u"Zk-\u00E4bc 12";
  zk::StrToUpper(text);
  EXPECT_EQ(Narrow(text), "ZK-\\u00E4BC 12");
  zk::StrToLower(text);
  EXPECT_EQ(Narrow(text), "zk-\\u00E4bc 12");
  CHAR8 ascii[] = "en-us";
  zk::AsciiStrToUpper(ascii);
  EXPECT_STREQ(ascii, "EN-US");
  zk::StrToUpper(nullptr);

  CHAR16 wide[8];
  EXPECT_EQ(zk::AsciiStrToUnicodeStrS("\xE9t\xE9", wide, 8), EFI_SUCCESS);
  EXPECT_EQ(Narrow(wide), "\\u00E9t\\u00E9");  // bytes read unsigned (Latin-1)
  // Eight characters need nine places with the terminator.
  EXPECT_EQ(zk::AsciiStrToUnicodeStrS("12345678", wide, 8), EFI_BUFFER_TOO_SMALL);
  CHAR8 narrow[8];
  // U+0141 has the low byte 0x41, which is why it arrives as 'A'; the conversion loses data
  // without reporting an error.
  EXPECT_EQ(zk::UnicodeStrToAsciiStrS(u"a\u0141b\u00E9", narrow, 8), EFI_SUCCESS);
  EXPECT_STREQ(narrow, "aAb\xE9");  // the low byte of each character
  EXPECT_EQ(zk::UnicodeStrToAsciiStrS(u"abc", narrow, 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(zk::UnicodeStrToAsciiStrS(nullptr, narrow, 3), EFI_INVALID_PARAMETER);
}

using StringsPoolTest = zk::testing::PlatformProbeTest;

TEST_F(StringsPoolTest, PoolCopies) {
  auto copy = Own(Probe().StrDuplicate(u"recovery.sig"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Narrow(copy.get()), "recovery.sig");
  auto widened = Own(Probe().AsciiStrToUnicodeDuplicate("LZ_AED"));
  EXPECT_EQ(Narrow(widened.get()), "LZ_AED");
  auto narrowed = Own(Probe().UnicodeStrToAsciiDuplicate(u"http://h/\u00FC"));
  EXPECT_STREQ(narrowed.get(), "http://h/\xFC");
  auto empty = Own(Probe().AsciiStrDuplicate(""));
  EXPECT_STREQ(empty.get(), "");

  EXPECT_EQ(Probe().StrDuplicate(nullptr), nullptr);
  // Comes after the successful duplicates so that it hits only the last one, which must report the
  // failed allocation as nullptr.
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().StrDuplicate(u"x"), nullptr);
}

TEST(StringsTest, ParseNumbers) {
  struct Row {
    const char* text;
    bool hex;
    EFI_STATUS status;
    UINT64 value;
    size_t consumed;  // characters before *end
  };
  // Without digits the parse succeeds with value 0 and the end at the start of the text, so
  // callers must look at the end pointer to tell "abc" from "0". Leading blanks count as consumed:
  // two spaces, a tab and "42" make 5. On overflow the value saturates at UINT64_MAX and the end
  // still lies behind the last digit.
  const Row rows[] = {
      {"1234", false, EFI_SUCCESS, 1234, 4},
      {"  \t42abc", false, EFI_SUCCESS, 42, 5},
      {"007", false, EFI_SUCCESS, 7, 3},
      {"18446744073709551615", false, EFI_SUCCESS, UINT64_MAX, 20},
      {"18446744073709551616", false, EFI_UNSUPPORTED, UINT64_MAX, 20},
      {"abc", false, EFI_SUCCESS, 0, 0},
      {"", false, EFI_SUCCESS, 0, 0},
      {"-5", false, EFI_SUCCESS, 0, 0},
      {"0x1F", true, EFI_SUCCESS, 0x1F, 4},
      {"0XfFz", true, EFI_SUCCESS, 0xFF, 4},
      {"C300000000000012", true, EFI_SUCCESS, 0xC300000000000012ULL, 16},
      {"10000000000000000", true, EFI_UNSUPPORTED, UINT64_MAX, 17},
      {"0x", true, EFI_SUCCESS, 0, 1},  // "0" then a stray x
      {"g1", true, EFI_SUCCESS, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // No row expects 99, so a routine that leaves the output unwritten is caught.
    UINT64 value = 99;
    const CHAR8* end = nullptr;
    const EFI_STATUS status = row.hex ? zk::AsciiStrHexToUint64S(row.text, &end, &value)
                                      : zk::AsciiStrDecimalToUint64S(row.text, &end, &value);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.consumed);

    // The UCS-2 forms agree.
    std::vector<CHAR16> wide(row.text, row.text + std::strlen(row.text) + 1);
    const CHAR16* wideEnd = nullptr;
    UINT64 wideValue = 99;
    EXPECT_EQ(row.hex ? zk::StrHexToUint64S(wide.data(), &wideEnd, &wideValue)
                      : zk::StrDecimalToUint64S(wide.data(), &wideEnd, &wideValue),
              row.status);
    EXPECT_EQ(wideValue, row.value);
    EXPECT_EQ(static_cast<size_t>(wideEnd - wide.data()), row.consumed);
  }
  UINT64 value;
  // The text and the value pointer are required; the end pointer may be null.
  EXPECT_EQ(zk::AsciiStrDecimalToUint64S(nullptr, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(zk::AsciiStrDecimalToUint64S("1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(zk::AsciiStrDecimalToUint64S("12", nullptr, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 12u);
}

}  // namespace
