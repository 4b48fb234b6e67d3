/*
 * Checks the printf-style formatter with UCS-2 and ASCII output, formats of either width, and
 * caller buffers as well as fresh pool. The buffer variants are called directly, while the pool
 * variants go through the probe module, whose machine tracks held pool and can fail an allocation.
 * Sizes go in as bytes, but results count characters without the terminator. A table covers the
 * conversions, and separate tests cover truncation, exact allocation and the status names behind
 * %r.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"
#include "tests/platform/PlatformProbeFixture.h"
#include "tests/platform/Ucs2Text.h"

namespace {

using zktest::Narrow;

// The expected text shows the fields in the order written here, 8C372886 first, although the
// leading ones lie little-endian in memory.
constexpr EFI_GUID kGuid = {0x8C372886, 0xD814, 0x4E20, {0xA7, 0xC9, 0x88, 0xF1, 0xA7, 0x62, 0x95, 0xFA}};

// Each case wraps its whole call in a callable, because formats with different argument lists
// cannot share one table column. The callable takes the buffer and its size in bytes and passes on
// the returned count.
struct Case {
  const char* name;
  std::function<UINTN(CHAR16*, UINTN)> print;
  const char* expected;
};

// Each row prints into a roomy buffer; the result and the returned count must match.
TEST(PrintTest, Conversions) {
  // Width is a minimum, so %08lx pads 0x1F to 0000001F but leaves a 16-digit status whole.
  // Precision sets the digits before width adds blanks: %6.4d turns 42 into 0042 and then puts two
  // spaces in front. For strings, precision is a maximum instead.
  const Case cases[] = {
      // Formats the drivers use, with the values they are used with.
      {"error code", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"Error 0x%08x", 15u); },
       "Error 0x0000000F"},
      {"64-bit status", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%08lx", 0x800000000000000EULL); },
       "800000000000000E"},
      {"64-bit short value padded",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"Zk Internal Error - %08lx", 0x1FULL); },
       "Zk Internal Error - 0000001F"},
      {"progress line",
       [](CHAR16* b, UINTN n) {
         return zk::UnicodeSPrint(b, n, u"%s \"%s\" (%d%%)", u"Downloading", u"efi/boot/bootx64.efi", 42);
       },
       "Downloading \"efi/boot/bootx64.efi\" (42%)"},
      {"battery serial",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%05d %04d/%02d/%02d", 42, 2021, 3, 7); },
       "00042 2021/03/07"},
      {"ascii pieces", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%a/%a/%a", "07", "04", "2019"); },
       "07/04/2019"},
      {"cache size unit", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%d%s", 512, u" KB"); }, "512 KB"},
      {"width 2 keeps longer", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%2d|%2d", 5, 123); },
       " 5|123"},
      // Integers.
      {"upper and lower x both upper",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%x %X", 0xabcdefu, 0xABCDEFu); }, "ABCDEF ABCDEF"},
      {"32-bit x ignores upper half", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%x", 0xFFFFFFFFu); },
       "FFFFFFFF"},
      {"negative zero padded", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%05d", -42); }, "-0042"},
      {"int minimum", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%d", INT32_MIN); }, "-2147483648"},
      {"int64 minimum", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%ld", INT64_MIN); },
       "-9223372036854775808"},
      {"uint64 maximum", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%lu", UINT64_MAX); },
       "18446744073709551615"},
      {"unsigned 32", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%u", 4000000000u); }, "4000000000"},
      {"left justify", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"[%-5d][%-4s]", 42, u"ab"); },
       "[42   ][ab  ]"},
      {"left wins over zero", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"[%-05d]", 7); }, "[7    ]"},
      {"sign flags", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%+d % d %+d", 5, 5, -5); }, "+5  5 -5"},
      {"star width", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"[%*d][%*d]", 4, 1, -3, 2); },
       "[   1][2  ]"},
      {"zero", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%d %x %08lx", 0, 0u, 0ULL); }, "0 0 00000000"},
      {"precision pads digits",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"[%6.4d][%.*x]", 42, 3, 0xAu); }, "[  0042][00A]"},
      {"precision wider than any number",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%.30d|%.*lx", 7, 25, 0x1ULL); },
       "000000000000000000000000000007|0000000000000000000000001"},
      // Strings and characters.
      {"null strings",
       [](CHAR16* b, UINTN n) {
         // The casts give each null the pointer type its conversion reads, CHAR16 for %s and CHAR8
         // for %a.
         return zk::UnicodeSPrint(b, n, u"%s %a", static_cast<CHAR16*>(nullptr), static_cast<CHAR8*>(nullptr));
       },
       "(null) (null)"},
      {"precision limits string",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%.3s|%.2a", u"abcdef", "xyz"); }, "abc|xy"},
      {"character", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%c%c", u'O', 'k'); }, "Ok"},
      {"percent", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"100%%"); }, "100%"},
      {"trailing percent", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"50%"); }, "50%"},
      {"unknown conversion shows", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%q"); }, "%q"},
      // GUIDs and statuses.
      {"guid", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%g", &kGuid); },
       "8C372886-D814-4E20-A7C9-88F1A76295FA"},
      {"null guid", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%g", static_cast<EFI_GUID*>(nullptr)); },
       "(null)"},
      {"status names",
       [](CHAR16* b, UINTN n) {
         // One success, one error and one warning code, so that names are checked for each of the
         // three kinds of status.
         return zk::UnicodeSPrint(b, n, u"%r %r %r", EFI_SUCCESS, EFI_NOT_FOUND, EFI_WARN_BUFFER_TOO_SMALL);
       },
       "EFI_SUCCESS EFI_NOT_FOUND EFI_WARN_BUFFER_TOO_SMALL"},
      {"own error names", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%r", ErrBadFileHash); },
       "ErrBadFileHash"},
      {"unknown status in hex", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%r", EFIERR(29)); },
       "0x800000000000001D"},
      {"error bit alone is no success", [](CHAR16* b, UINTN n) { return zk::UnicodeSPrint(b, n, u"%r", EFIERR(0)); },
       "0x8000000000000000"},
      // The other variants reach the same formatter.
      {"ascii format into ucs-2",
       [](CHAR16* b, UINTN n) { return zk::UnicodeSPrintAsciiFormat(b, n, "%a-%s-%d", "a", u"b", 3); }, "a-b-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left uninitialised on purpose of the check: the comparison below depends on the formatter
    // writing its own terminator.
    CHAR16 buffer[128];
    // The size passed is 256 bytes for 128 characters, while the result is compared with a
    // character count.
    const UINTN written = c.print(buffer, sizeof(buffer));
    EXPECT_EQ(Narrow(buffer), c.expected);
    EXPECT_EQ(written, std::strlen(c.expected));
  }
}

TEST(PrintTest, AsciiOutput) {
  CHAR8 buffer[64];
  // The 16 is the length of the text alone; the terminator is stored but not counted.
  EXPECT_EQ(zk::AsciiSPrint(buffer, sizeof(buffer), "%d.%d.%d.%d,%d.%d.%d.%d", 10, 0, 2, 3, 8, 8, 4, 4), 16u);
  EXPECT_STREQ(buffer, "10.0.2.3,8.8.4.4");
  // UCS-2 text outside ASCII cannot pass into an ASCII buffer unchanged.
  zk::AsciiSPrint(buffer, sizeof(buffer), "%s|%c", u"Gr\u00FC\u00DFe", 0x263A);
  // Each character outside ASCII becomes exactly one question mark, from %s and %c alike, so the
  // five-letter word stays five characters long.
  EXPECT_STREQ(buffer, "Gr??e|?");
  zk::AsciiSPrintUnicodeFormat(buffer, sizeof(buffer), u"%g", &kGuid);
  EXPECT_STREQ(buffer, "8C372886-D814-4E20-A7C9-88F1A76295FA");
}

// The buffer is never written past its size, and what is written is terminated.
TEST(PrintTest, TruncatesWithinBuffer) {
  struct Row {
    UINTN bytes;
    const char* expected;
  };
  // The full text has 11 characters and needs 24 bytes with its terminator. A size of 13 rounds
  // down to six whole characters, which gives the same result as 12.
  const Row rows[] = {
      {12, "Hello"},        // six characters: five and the terminator
      {13, "Hello"},        // an odd byte does not make a character
      {2, ""},              // only the terminator fits
      {24, "Hello World"},  // exact fit
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    CHAR16 buffer[32];
    // The fill value is neither a terminator nor part of the text, so a stray write shows up
    // below.
    std::fill(std::begin(buffer), std::end(buffer), static_cast<CHAR16>(0xAAAA));
    const UINTN written = zk::UnicodeSPrint(buffer, row.bytes, u"%s %a", u"Hello", "World");
    EXPECT_EQ(Narrow(buffer), row.expected);
    // The count is of characters actually stored, not the length the full text would have needed,
    // which is what snprintf returns.
    EXPECT_EQ(written, std::strlen(row.expected));
    // Division rounds down, so for 13 bytes the scan starts at index 6 and the character holding
    // the odd byte must be untouched too.
    for (UINTN i = row.bytes / sizeof(CHAR16); i < 32; ++i) {
      ASSERT_EQ(buffer[i], 0xAAAA) << "written past the buffer at " << i;
    }
  }
  // Too small for even a terminator, or no buffer at all: nothing is written.
  CHAR16 untouched = 0xAAAA;
  EXPECT_EQ(zk::UnicodeSPrint(&untouched, 1, u"x"), 0u);
  EXPECT_EQ(untouched, 0xAAAA);
  EXPECT_EQ(zk::UnicodeSPrint(nullptr, 100, u"x"), 0u);

  CHAR8 small[4];
  // The full output would be 0000BEEF. Three characters fit beside the terminator, and they are
  // all padding, since the cut keeps the front of the text.
  EXPECT_EQ(zk::AsciiSPrint(small, sizeof(small), "%08x", 0xBEEFu), 3u);
  EXPECT_STREQ(small, "000");
}

using PrintPoolTest = zk::testing::PlatformProbeTest;

TEST_F(PrintPoolTest, LengthAndPoolVariants) {
  // The status line of the error screen: a format inside a format, at exact size.
  const CHAR16* detail = u"Zk Internal Error - 8000000000000003";
  // The fixed part, with its trailing space, is 18 characters; the detail adds 36. The measured
  // length of 54 leaves out the terminator.
  EXPECT_EQ(zk::SPrintLength(u"Execution Status: %s", detail), 18 + zk::StrLen(detail));

  auto text = Own(Probe().PoolPrint(u"Execution Status: %s", detail));
  ASSERT_TRUE(text);
  EXPECT_EQ(Narrow(text.get()), "Execution Status: Zk Internal Error - 8000000000000003");
  // One buffer of exactly the text: nothing else is kept.
  EXPECT_EQ(HeldPool(), static_cast<int64_t>((zk::StrLen(text.get()) + 1) * sizeof(CHAR16)));
  text.reset();

  auto ascii = Own(Probe().AsciiPoolPrint("%a%a", "File: ", "recovery.mft"));
  ASSERT_TRUE(ascii);
  EXPECT_STREQ(ascii.get(), "File: recovery.mft");
  ascii.reset();

  // This format and argument are valid, so the null that follows comes from the failed allocation
  // and not from the input.
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().PoolPrint(u"%s", u"1"), nullptr);
  EXPECT_EQ(Probe().PoolPrint(nullptr, nullptr), nullptr);
}

TEST(PrintTest, StatusNameCoversEveryDefinedError) {
  // The bound is the highest code checked: an error defined above 35 goes untested until it is
  // raised.
  for (UINTN code = 1; code <= 35; ++code) {
    // These two codes have no name. The conversion table relies on the same gap, where %r prints
    // EFIERR(29) as 0x800000000000001D.
    if (code == 29 || code == 30) {
      EXPECT_EQ(zk::StatusName(EFIERR(code)), nullptr);
      continue;
    }
    EXPECT_NE(zk::StatusName(EFIERR(code)), nullptr) << code;
  }
  EXPECT_STREQ(zk::StatusName(ErrDownloadRetriesExhausted), "ErrDownloadRetriesExhausted");
  // Values built with the recovery macro but not defined as errors, zero included, must give null
  // and not the name of some other error.
  EXPECT_EQ(zk::StatusName(ZK_RECOVERY_ERROR(0x13)), nullptr);
  EXPECT_EQ(zk::StatusName(ZK_RECOVERY_ERROR(0)), nullptr);
}

}  // namespace
