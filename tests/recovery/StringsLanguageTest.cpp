// The recovery strings as the driver fetches them: the language choice over PlatformLang, the
// fallback to English, the run-time detail string, and the translations themselves.
#include <cstring>
#include <set>

#include "platform/uefi/protocol/HiiDatabase.h"
#include "tests/recovery/UiProbeFixture.h"

namespace zk::recovery::testing {
namespace {

// Several of these tags are not the usual locale names: da-DA, ja-JA and sv-SV stand where a
// platform would say da-DK, ja-JP and sv-SE. Such platform values can therefore match only by
// their language prefix.
constexpr const char* kTags[] = {"en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
                                 "nl-BE", "no-NO", "pt-PT", "sv-SV", "zh-CN", "zh-TW", "ru-RU"};

class StringsTest : public UiProbeFixture {};

struct LanguageCase {
  const char* platformLang;  // nullptr: variable absent
  const char* languageName;  // string 1 of the language chosen
};

class StringsLanguageChoice : public StringsTest, public ::testing::WithParamInterface<LanguageCase> {};

// Each case checks two fetch paths, RecoveryString and PackageString, because both must settle on
// the same language. String 1 holds the language's own name, so it tells which package was chosen.
TEST_P(StringsLanguageChoice, PicksThePackageByPrefix) {
  // A null tag leaves the variable unset, which is a different case from setting it to an empty
  // string. It has to be set before Start, so that the driver meets it from the beginning.
  if (GetParam().platformLang != nullptr) {
    SetPlatformLang(GetParam().platformLang);
  }
  Start();
  EXPECT_EQ(RecoveryString(1), GetParam().languageName);
  EXPECT_EQ(PackageString(kRecoveryUiStringsGuid, 1), GetParam().languageName);
}

// With two Chinese packages the exact tag matters: zh-TW gets its own, while zh-HK has none and
// gets zh-CN, the first zh entry in the tag order. The prefix nb matches no package, not even
// no-NO, and ends in English. In a list such as "ru-RU;en-US" the first entry wins.
INSTANTIATE_TEST_SUITE_P(PlatformLang, StringsLanguageChoice,
                         ::testing::Values(LanguageCase{nullptr, "English"}, LanguageCase{"en-US", "English"},
                                           LanguageCase{"fr-FR", "Français"}, LanguageCase{"ja-JP", "にほんご"},
                                           LanguageCase{"de", "Deutsch"}, LanguageCase{"pt-BR", "Português"},
                                           LanguageCase{"sv-SE", "Svenska"}, LanguageCase{"da-DK", "Dansk"},
                                           LanguageCase{"nl-NL", "Nederlands"}, LanguageCase{"zh-HK", "简体中文"},
                                           LanguageCase{"zh-TW", "繁体中文"}, LanguageCase{"nb-NO", "English"},
                                           LanguageCase{"ru-RU;en-US", "Русский"}, LanguageCase{"", "English"}),
                         [](const ::testing::TestParamInfo<LanguageCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "ru-RU;en-US" becomes "ru_RU_en_US". The absent variable
                           // needs a name of its own, because a std::string must not be built from
                           // a null pointer.
                           std::string name = info.param.platformLang == nullptr ? "Absent" : info.param.platformLang;
                           for (char& c : name) {
                             // The cast matters because isalnum is undefined for negative values
                             // other than EOF, which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           }
                           // An empty test name is not allowed, and "Empty" also stays distinct
                           // from "Absent".
                           return name.empty() ? std::string("Empty") : name;
                         });

// Three kinds of text are covered: a plain translation, one that must keep its %s for later
// formatting, and a name that stays the same in German.
TEST_F(StringsTest, TextsAreTheLanguagesOwn) {
  SetPlatformLang("de-DE");
  Start();
  EXPECT_EQ(RecoveryString(25), "Abbrechen");
  EXPECT_EQ(RecoveryString(44), "Ausführungsstatus: %s");
  EXPECT_EQ(RecoveryString(2), "Zk Lazarine");
}

// Identifiers start at 1 and the recovery set ends at 67, so 67 must still give its full text and
// 68 is the first one outside. The failed lookup must come back as null and not as the text of a
// neighbour.
TEST_F(StringsTest, IdentifierBeyondTheSetGivesNull) {
  Start();
  EXPECT_EQ(RecoveryString(67),
            "Multiple attempts to download files from the network have failed.\r\n\r\n"
            "The system must restart before attempting the recovery again.");
  EXPECT_EQ(RecoveryString(68), "<null>");
  EXPECT_EQ(PackageString(kRecoveryUiStringsGuid, 68), "<null>");
  EXPECT_EQ(PackageString(kButtonCaptionStringsGuid, 2), "<null>") << "button set not registered yet";
}

// The detail is set once, before any language is chosen, and then read under all 15 tags. This
// works only if the one call stores the text in each language's package, which the event count at
// the end confirms. A null text is refused and must leave no SetString event behind.
TEST_F(StringsTest, FailureDetailReadsTheSameInEveryLanguage) {
  Start();
  EXPECT_EQ(Probe().SetFailureDetailString(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Probe().SetFailureDetailString(u"Error 0xC3000007"), EFI_SUCCESS);
  for (const char* tag : kTags) {
    SetPlatformLang(tag);
    EXPECT_EQ(RecoveryString(29), "Error 0xC3000007") << tag;
  }
  EXPECT_EQ(Events(zkemu::TraceKind::Hii).size(), 1u + 15u) << "one registration, one SetString per language";
}

// A string package: the header for tag, then the given strings (an empty optional is skipped).
std::vector<uint8_t> Package(const std::string& tag, const std::vector<std::u16string>& texts, EFI_STRING_ID skip) {
  // The fixed part of a string package header takes 46 bytes: length and type at 0, header size at
  // 4, offset of the first string block at 8, a 32-byte language window at 12 and the identifier
  // of the language name at 44. The tag and its terminating zero follow, so "en-US" gives a header
  // of 46 + 5 + 1 = 52 bytes.
  std::vector<uint8_t> p(46, 0);
  const uint32_t header = 46 + static_cast<uint32_t>(tag.size()) + 1;
  std::memcpy(&p[4], &header, 4);
  // The string blocks begin right after the header, so their offset equals the header size.
  std::memcpy(&p[8], &header, 4);
  p[44] = 1;
  p.insert(p.end(), tag.begin(), tag.end());
  p.push_back(0);
  for (size_t i = 0; i < texts.size(); ++i) {
    // skip counts from 1 like the identifiers, so 0 skips nothing. The skip block uses up one
    // identifier without giving it a text; leaving the string out altogether would move each later
    // string down by one.
    if (i + 1 == skip) {
      p.insert(p.end(), {EFI_HII_SIBT_SKIP1, 1});
      continue;
    }
    p.push_back(EFI_HII_SIBT_STRING_UCS2);
    // Each UTF-16 unit is stored low byte first, and two zero bytes end the string.
    for (char16_t c : texts[i])
      p.insert(p.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    p.insert(p.end(), {0, 0});
  }
  p.push_back(EFI_HII_SIBT_END);
  // The length can be written only now that all blocks are in place. It fills the low 24 bits and
  // the package type 0x04, for strings, the top 8.
  const uint32_t length = static_cast<uint32_t>(p.size()) | (0x04u << 24);
  std::memcpy(&p[0], &length, 4);
  return p;
}

// Identifier 2 exists in both languages, 3 only in English and 4 in neither. Together they
// separate a direct hit, a fallback that succeeds and a fallback that finds nothing.
TEST_F(StringsTest, FallbackToEnglishOnlyForTheDialogs) {
  Start();
  // A list whose French package lacks string 3: the dialogs' fetch falls back to English, the
  // screens' fetch has no second try.
  constexpr EFI_GUID kGuid = {0x5A5A5A5A, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The package list header takes 20 bytes: the GUID in the first 16 and the total length in the
  // last 4, which stay zero until the packages are appended.
  std::vector<uint8_t> list(20);
  std::memcpy(list.data(), &kGuid, 16);
  for (const auto& p :
       {Package("en-US", {u"English", u"Two", u"Three"}, 0), Package("fr-FR", {u"Français", u"Deux", u"Trois"}, 3)}) {
    list.insert(list.end(), p.begin(), p.end());
  }
  // The end package is a bare 4-byte header with length 4 and the end type in its top byte. It
  // closes the list and counts towards the total length.
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  const uint32_t total = static_cast<uint32_t>(list.size());
  std::memcpy(&list[16], &total, 4);
  void* interface = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* database = static_cast<EFI_HII_DATABASE_PROTOCOL*>(interface);
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(
      database->NewPackageList(database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &handle),
      EFI_SUCCESS);
  SetPlatformLang("fr-FR");
  EXPECT_EQ(Take(Probe().GetStringWithFallback(handle, 2)), "Deux");
  EXPECT_EQ(Take(Probe().GetStringWithFallback(handle, 3)), "Three");
  // The same identifier that just gave "Three" must be null here, which shows that this path does
  // not retry in English.
  EXPECT_EQ(PackageString(kGuid, 3), "<null>");
  EXPECT_EQ(Take(Probe().GetStringWithFallback(handle, 4)), "<null>");
}

// A set found once is not looked for again while it stays registered; once its package list is
// removed, the next lookup finds what is registered now, not the old handle.
TEST_F(StringsTest, FoundSetFollowsItsPackageList) {
  Start();
  EFI_HII_HANDLE first = nullptr;
  ASSERT_EQ(Probe().RegisterStringSet(1, &first), EFI_SUCCESS);
  EXPECT_EQ(Probe().FindStringSet(&kButtonCaptionStringsGuid), first);
  void* interface = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* database = static_cast<EFI_HII_DATABASE_PROTOCOL*>(interface);
  // The list is removed through the database protocol and not through the probe, so the lookup has
  // to notice by itself that the handle it found before is no longer valid.
  ASSERT_EQ(database->RemovePackageList(database, first), EFI_SUCCESS);
  EXPECT_EQ(Probe().FindStringSet(&kButtonCaptionStringsGuid), nullptr);
  EFI_HII_HANDLE second = nullptr;
  ASSERT_EQ(Probe().RegisterStringSet(1, &second), EFI_SUCCESS);
  // Comparing with the second handle shows that the failed lookup in between was not remembered as
  // a final answer.
  EXPECT_EQ(Probe().FindStringSet(&kButtonCaptionStringsGuid), second);
}

// Every identifier of every set is translated: apart from the names and the spacer and empty
// strings, no language shows the English text.
TEST_F(StringsTest, NoLanguageFallsBackToEnglish) {
  Start();
  EFI_HII_HANDLE buttons = nullptr;
  EFI_HII_HANDLE secure = nullptr;
  // The two further sets have to be registered before the loop, since FindStringSet finds only
  // sets that are in the database.
  ASSERT_EQ(Probe().RegisterStringSet(1, &buttons), EFI_SUCCESS);
  ASSERT_EQ(Probe().RegisterStringSet(2, &secure), EFI_SUCCESS);
  struct Set {
    const EFI_GUID* guid;
    EFI_STRING_ID count;
    std::set<EFI_STRING_ID> same;  // identical in every language by design
  };
  const Set sets[] = {{&kRecoveryUiStringsGuid, 67, {2, 5, 15, 20, 29, 31, 37}},
                      {&kButtonCaptionStringsGuid, 8, {}},
                      {&kSecureBootPromptStringsGuid, 7, {}}};
  // Words that a language writes as English does.
  const std::set<std::pair<std::string, EFI_STRING_ID>> sameWord = {{"es-ES", 5}, {"it-IT", 5}};
  for (const Set& set : sets) {
    const EFI_HII_HANDLE handle = Probe().FindStringSet(set.guid);
    ASSERT_NE(handle, nullptr);
    // The English texts are read first as the reference. Identifier id is stored at index id - 1,
    // because identifiers start at 1.
    SetPlatformLang("en-US");
    std::vector<std::string> english;
    for (EFI_STRING_ID id = 1; id <= set.count; ++id)
      english.push_back(Take(Probe().GetStringWithFallback(handle, id)));
    for (const char* tag : kTags) {
      if (std::string(tag) == "en-US")
        continue;
      SetPlatformLang(tag);
      for (EFI_STRING_ID id = 1; id <= set.count; ++id) {
        // A string missing in the language would come back in English and fail below.
        const std::string text = Take(Probe().GetStringWithFallback(handle, id));
        const bool same =
            set.same.count(id) != 0 || (set.guid == &kButtonCaptionStringsGuid && sameWord.count({tag, id}));
        // The exceptions are tested as strictly as the rule: a listed string must equal the
        // English one, so an entry that no longer applies fails here instead of hiding a
        // difference.
        if (same) {
          EXPECT_EQ(text, english[id - 1]) << tag << " #" << id;
        } else {
          EXPECT_NE(text, english[id - 1]) << tag << " #" << id << " is the English text";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zk::recovery::testing
