// The setup strings as the driver registers them: numbering, the texts code fetches by number,
// and the identifiers that stay in English only.
#include <gtest/gtest.h>

#include <string>

#include "emulator/hii/HiiDatabase.h"
#include "emulator/testing/BootFixture.h"
#include "tools/common/Ucs2Text.h"

namespace zk::setup {
namespace {

// Boots the emulator with the setup driver and checks the strings it leaves in the HII database.
// Strings() does the boot and returns a reference into the registered list, so each test calls it
// before touching any text or the string protocol. Ids count from 1 but the containers from 0, so
// id n is read at n - 1. The list is examined in two ways: directly in its packages, and through
// GetString as a browser would.
class SetupStringsTest : public zkemu::testing::BootFixture {
 public:
  SetupStringsTest() { plan.drivers = {"SetupFormsDxe"}; }
  // The strings-only package list, the fifth the driver registers.
  const zkemu::HiiPackageList& Strings() {
    Boot();
    const auto& lists = FindService<zkemu::HiiDatabaseService>("hii")->Lists();
    // An ASSERT would return without a value, which a function returning a reference can't do, so
    // a wrong count is only recorded here.
    EXPECT_EQ(lists.size(), 5u);
    return *lists.at(4);
  }
};

TEST_F(SetupStringsTest, EveryLanguageNumbersTheSame1291StringsAndNamesItself) {
  const zkemu::HiiPackageList& list = Strings();
  ASSERT_FALSE(list.strings.empty());
  EXPECT_EQ(list.strings[0].language, "en-US");
  // These are ids, not indices: 47 is checked at present[46]. English must have each one and the
  // other languages must lack it.
  const int englishOnly[] = {47, 107, 127, 128, 129, 130, 729, 730, 731, 736, 737, 1228, 1229};
  for (const zkemu::HiiStringPackage& p : list.strings) {
    SCOPED_TRACE(p.language);
    // Fatal, because the checks below index up to 1228, for id 1229.
    ASSERT_EQ(p.strings.size(), 1291u);
    EXPECT_EQ(p.languageName, 1);
    EXPECT_TRUE(p.present[0]);
    // Index 151 is id 152: an empty text still counts as present, unlike an id the language lacks.
    EXPECT_TRUE(p.present[151]);
    EXPECT_EQ(p.strings[151], u"") << "string 152 is the blank";
    for (int id : englishOnly) {
      EXPECT_EQ(p.present[id - 1], p.language == "en-US") << id;
    }
  }
}

// A browser asking the string protocol for an English-only id in German gets no text, while its
// neighbours are German.
TEST_F(SetupStringsTest, EnglishOnlyIdsHaveNoGermanText) {
  const zkemu::HiiPackageList& list = Strings();
  EFI_HII_STRING_PROTOCOL* strings = FindService<zkemu::HiiDatabaseService>("hii")->Strings();
  // The handle is the address of the package list itself; the cast drops const only because the
  // handle type is a plain pointer.
  auto* handle = reinterpret_cast<EFI_HII_HANDLE>(const_cast<zkemu::HiiPackageList*>(&list));
  auto get = [&](const char* language, EFI_STRING_ID id, std::u16string* text) {
    CHAR16 buffer[512];
    // GetString takes the size in bytes and may write back to it, so each call starts again from
    // the full 1024.
    UINTN size = sizeof(buffer);
    EFI_STATUS status = strings->GetString(strings, language, handle, id, buffer, &size, nullptr);
    *text = status == EFI_SUCCESS ? std::u16string(buffer) : std::u16string();
    return status;
  };
  std::u16string english, german;
  EXPECT_EQ(get("en-US", 47, &english), EFI_SUCCESS);
  EXPECT_FALSE(english.empty());
  EXPECT_NE(get("de-DE", 47, &german), EFI_SUCCESS);
  EXPECT_TRUE(german.empty());
  // Ids 46 and 48 show that the gap at 47 does not shift the texts around it.
  for (EFI_STRING_ID neighbour : {46, 48}) {
    ASSERT_EQ(get("de-DE", neighbour, &german), EFI_SUCCESS) << neighbour;
    ASSERT_EQ(get("en-US", neighbour, &english), EFI_SUCCESS) << neighbour;
    EXPECT_NE(german, english) << neighbour;
  }
}

TEST_F(SetupStringsTest, TextsFetchedByNumberSitAtTheirNumbers) {
  const zkemu::HiiStringPackage& english = Strings().strings.at(0);
  const std::pair<int, const char*> fixed[] = {
      {1, "English"},
      {300, "OK"},
      {732, "Advanced"},
      {792, "Current Setting:"},
      {793, "Press the space key followed by the enter key to clear current setting"},
      {797, "Invalid Feature Byte - CRC failed"},
      {906, "Main"},
      {910, "Build ID"},
      {916, "System Board CT Number"},
      {918, "SKU Number"},
      {960, "Product Name"},
      {969, "Serial Number"},
      {1022, "Feature Byte"},
      {1072, "Asset Tracking Number"},
      {1073, "Ownership Tag"},
      {1074, "Product Family"},
      {1087, "SMBIOS UUID"},
      {1089, "BIOS Administrator Password"},
      {1099, "Passwords must contain characters.  Please try again."},
      {1103, "Error : Doesn't meet the Password Policy requirements "},
      {1106, "Spaces are NOT allowed.                  "},
      {1108, "Invalid Credentials"},
      {1230, "Security"},
      {1242, "Password Policies"},
      {1247, "At least one lower case character is required in Administrator and User passwords"},
      {1288, "UEFI Drivers"},
  };
  for (const auto& [id, text] : fixed) {
    EXPECT_EQ(zktools::Ucs2ToUtf8(english.strings.at(id - 1)), text) << id;
  }
  // The values the System Information fill sets start empty.
  for (int id : {937, 909, 1023, 1289, 754, 769, 699, 711, 1175, 1261, 904}) {
    EXPECT_EQ(english.strings.at(id - 1), u"") << id;
  }
}

}  // namespace
}  // namespace zk::setup
