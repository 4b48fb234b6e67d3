// The emulated regular-expression service: the syntax list, matching with POSIX bracket
// classes and captures in pool the caller frees, and its refusals.
#include <gtest/gtest.h>

#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/RegularExpression.h"

namespace zkemu {
namespace {

class RegexService : public testing::BootFixture {
 protected:
  void SetUp() override {
    machine.BeginBoot();
    FindService<Service>("regex")->Install(machine);
    void* p = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&gEfiRegularExpressionProtocolGuid, nullptr, &p), EFI_SUCCESS);
    regex_ = static_cast<EFI_REGULAR_EXPRESSION_PROTOCOL*>(p);
  }
  EFI_REGULAR_EXPRESSION_PROTOCOL* regex_ = nullptr;
  EFI_GUID perl_ = gEfiRegexSyntaxTypePerlGuid;
};

TEST_F(RegexService, ListsThePerlSyntax) {
  UINTN size = 0;
  EXPECT_EQ(regex_->GetInfo(regex_, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EFI_GUID list[2] = {};
  size = sizeof(list);
  ASSERT_EQ(regex_->GetInfo(regex_, &size, list), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EXPECT_TRUE(list[0] == gEfiRegexSyntaxTypePerlGuid);
}

TEST_F(RegexService, CapturesPointIntoTheStringAndAreFreedByTheCaller) {
  const CHAR16* text = u"  ab12 x/y.z 0042\r\n";
  const CHAR16* pattern = u"([[:xdigit:]]+)[[:blank:]]+([[:alnum:][:punct:]]+)[[:blank:]]+([[:digit:]]+)[[:space:]]*";
  BOOLEAN matched = FALSE;
  EFI_REGEX_CAPTURE* captures = nullptr;
  UINTN count = 0;
  const int64_t before = PoolBalance();
  ASSERT_EQ(regex_->MatchString(regex_, text, pattern, &perl_, &matched, &captures, &count), EFI_SUCCESS);
  ASSERT_TRUE(matched);
  ASSERT_EQ(count, 4u);
  // The service searches forward: the match begins after the two leading blanks.
  EXPECT_EQ(captures[0].CapturePtr, text + 2);
  EXPECT_EQ(captures[0].Length, 17u);
  EXPECT_EQ(std::u16string(captures[1].CapturePtr, captures[1].Length), u"ab12");
  EXPECT_EQ(std::u16string(captures[2].CapturePtr, captures[2].Length), u"x/y.z");
  EXPECT_EQ(std::u16string(captures[3].CapturePtr, captures[3].Length), u"0042");
  EXPECT_GT(PoolBalance(), before);
  EXPECT_EQ(BS()->FreePool(captures), EFI_SUCCESS);
  EXPECT_EQ(PoolBalance(), before);

  // No match, and no captures asked for.
  EXPECT_EQ(regex_->MatchString(regex_, u"zz", u"[[:digit:]]", nullptr, &matched, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(matched);
}

TEST_F(RegexService, Refusals) {
  BOOLEAN matched = FALSE;
  EFI_REGEX_CAPTURE* captures = nullptr;
  UINTN count = 0;
  EFI_GUID posix = {0x5F05B20F, 0x4A56, 0xC231, {0xFA, 0x0B, 0xA7, 0xB1, 0xF1, 0x10, 0x04, 0x1D}};
  EXPECT_EQ(regex_->MatchString(regex_, u"a", u"a", &posix, &matched, &captures, &count), EFI_UNSUPPORTED);
  EXPECT_EQ(regex_->MatchString(regex_, u"a", u"(", &perl_, &matched, &captures, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(regex_->MatchString(regex_, nullptr, u"a", &perl_, &matched, &captures, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(regex_->MatchString(regex_, u"a", u"a", &perl_, nullptr, &captures, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(regex_->MatchString(regex_, u"a", u"a", &perl_, &matched, &captures, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PoolBalance(), 0);
}

}  // namespace
}  // namespace zkemu
