#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/hii/HiiDatabase.h"
#include "platform/lib/HiiLib.h"
#include "platform/uefi/Status.h"
#include "tests/platform/PlatformProbeFixture.h"
#include "tests/platform/Ucs2Text.h"

namespace {

using zktest::Narrow;

constexpr EFI_GUID kListGuid = {0x09F004D3, 0x38F7, 0x4DFE, {0xAF, 0xA2, 0xEF, 0x2D, 0xEE, 0x28, 0x41, 0x30}};
constexpr EFI_GUID kOtherGuid = {0xD8D21DBF, 0x63AB, 0x4673, {0xB4, 0xCB, 0x52, 0x28, 0xDC, 0x5B, 0x30, 0x9E}};

// A package array as the string compiler emits it: its total length, then the packages.
std::vector<UINT8> PackageArray(std::initializer_list<std::vector<UINT8>> packages) {
  std::vector<UINT8> out(4);
  for (const auto& package : packages) {
    out.insert(out.end(), package.begin(), package.end());
  }
  const UINT32 length = static_cast<UINT32>(out.size());
  std::memcpy(out.data(), &length, 4);
  return out;
}
std::vector<UINT8> Package(UINT8 type, std::vector<UINT8> body) {
  const UINT32 length = static_cast<UINT32>(body.size() + 4);
  std::vector<UINT8> out = {static_cast<UINT8>(length), static_cast<UINT8>(length >> 8),
                            static_cast<UINT8>(length >> 16), type};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A string package of one language whose ids 1, 2... hold texts, as UCS-2 blocks.
std::vector<UINT8> StringPackage(const std::string& language, const std::vector<std::u16string>& texts) {
  std::vector<UINT8> body;
  auto put16 = [&body](UINT32 v) { body.insert(body.end(), {static_cast<UINT8>(v), static_cast<UINT8>(v >> 8)}); };
  auto put32 = [&](UINT32 v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const UINT32 headerSize = 46 + static_cast<UINT32>(language.size()) + 1;
  put32(headerSize);  // HdrSize
  put32(headerSize);  // StringInfoOffset
  for (int i = 0; i < 16; ++i) {
    put16(0);  // LanguageWindow
  }
  put16(1);  // LanguageName
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  for (const std::u16string& text : texts) {
    body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) {
      put16(c);
    }
    put16(0);
  }
  body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}
// A GUID package: the GUID, then data.
std::vector<UINT8> GuidPackage(std::vector<UINT8> data) {
  std::vector<UINT8> body(16);
  std::memcpy(body.data(), &kOtherGuid, 16);
  body.insert(body.end(), data.begin(), data.end());
  return Package(EFI_HII_PACKAGE_TYPE_GUID, body);
}

class HiiLibTest : public zk::testing::PlatformProbeTest {
 protected:
  HiiLibTest() { AddService("hii", std::string("{refuse-lists: [") + kRefusedGuidText + "]}"); }

  EFI_HII_DATABASE_PROTOCOL* Database() { return Hii().Database(); }
  EFI_HII_STRING_PROTOCOL* Strings() { return Hii().Strings(); }
  zkemu::HiiDatabaseService& Hii() { return *FindService<zkemu::HiiDatabaseService>("hii"); }
  const zkemu::HiiPackageList* Registered(EFI_HII_HANDLE handle) {
    for (const auto& list : Hii().Lists()) {
      if (list.get() == handle) {
        return list.get();
      }
    }
    return nullptr;
  }
  // The text of a string as the database holds it now.
  std::u16string StringOf(EFI_HII_HANDLE handle, const std::string& language, EFI_STRING_ID id) {
    const zkemu::HiiPackageList* list = Registered(handle);
    for (const zkemu::HiiStringPackage& package : list ? list->strings : std::vector<zkemu::HiiStringPackage>{}) {
      if (package.language == language) {
        return zkemu::PackageString(package, id).value_or(u"<none>");
      }
    }
    return u"<no language>";
  }

  static constexpr EFI_GUID kRefusedGuid = {
      0xB545D68C, 0x0141, 0x44D5, {0x9F, 0x77, 0x3B, 0xBC, 0x06, 0x93, 0xDE, 0x05}};
  static constexpr const char* kRefusedGuidText = "B545D68C-0141-44D5-9F77-3BBC0693DE05";
};

TEST_F(HiiLibTest, AddPackagesBuildsOneList) {
  const std::vector<UINT8> english = StringPackage("en-US", {u"English", u"Recovery"});
  const std::vector<UINT8> french = StringPackage("fr-FR", {u"Fran\u00E7ais"});
  const std::vector<UINT8> guid = GuidPackage({0x0E, 0xA7});
  const auto strings = PackageArray({english, french});
  const auto others = PackageArray({guid});
  const void* const arrays[] = {strings.data(), others.data()};
  EFI_HANDLE device = NewHandle();

  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, device, arrays, 2, &handle), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // The database checked the list header's length and the end package; it holds the packages
  // of every array in order, byte for byte, under the list's GUID and the device handle.
  const zkemu::HiiPackageList* list = Registered(handle);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->guid, kListGuid);
  EXPECT_EQ(list->driverHandle, device);
  ASSERT_EQ(list->packages.size(), 3u);
  EXPECT_EQ(list->packages[0].bytes, english);
  EXPECT_EQ(list->packages[1].bytes, french);
  EXPECT_EQ(list->packages[2].bytes, guid);
  EXPECT_EQ(HeldPool(), 0);  // the built list is the database's copy, ours is freed

  EXPECT_EQ(Probe().HiiRemovePackages(Database(), handle), EFI_SUCCESS);
  EXPECT_TRUE(Hii().Lists().empty());
  EXPECT_EQ(Probe().HiiRemovePackages(Database(), handle), EFI_NOT_FOUND);

  // A guarded registration is removed again at the end of its scope.
  EFI_HII_HANDLE guarded = nullptr;
  ASSERT_EQ(Probe().HiiAddPackagesGuarded(Database(), &kListGuid, arrays, 1, &guarded), EFI_SUCCESS);
  EXPECT_NE(guarded, nullptr);
  EXPECT_TRUE(Hii().Lists().empty());
  EXPECT_EQ(Events(zkemu::TraceKind::Hii).back().fields.at("operation"), "RemovePackageList");
}

TEST_F(HiiLibTest, AddPackagesFailures) {
  const auto strings = PackageArray({StringPackage("en-US", {u"a"})});
  const void* const good[] = {strings.data()};
  const UINT8 shortArray[4] = {3, 0, 0, 0};
  const void* const bad[] = {strings.data(), shortArray};
  const void* const missing[] = {nullptr};
  EFI_HII_HANDLE handle = reinterpret_cast<EFI_HII_HANDLE>(1);

  EXPECT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, nullptr, bad, 2, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, nullptr, missing, 1, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().HiiAddPackages(nullptr, &kListGuid, nullptr, good, 1, &handle), EFI_INVALID_PARAMETER);
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, nullptr, good, 1, &handle), EFI_OUT_OF_RESOURCES);
  // A database out of space refuses the list: its status comes back.
  EXPECT_EQ(Probe().HiiAddPackages(Database(), &kRefusedGuid, nullptr, good, 1, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Hii().Lists().empty());
}

TEST_F(HiiLibTest, HandlesByGuid) {
  EXPECT_EQ(Probe().HiiGetHiiHandles(Database(), &kListGuid), nullptr);  // empty database

  const auto strings = PackageArray({StringPackage("en-US", {u"a"})});
  const void* const arrays[] = {strings.data()};
  // The database takes a GUID once per driver handle: the second list of kListGuid has its own.
  EFI_HII_HANDLE first, other, second;
  ASSERT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, nullptr, arrays, 1, &first), EFI_SUCCESS);
  ASSERT_EQ(Probe().HiiAddPackages(Database(), &kOtherGuid, nullptr, arrays, 1, &other), EFI_SUCCESS);
  ASSERT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, NewHandle(), arrays, 1, &second), EFI_SUCCESS);

  auto matching = Own(Probe().HiiGetHiiHandles(Database(), &kListGuid));
  ASSERT_TRUE(matching);
  EXPECT_EQ(matching.get()[0], first);
  EXPECT_EQ(matching.get()[1], second);
  EXPECT_EQ(matching.get()[2], nullptr);
  auto all = Own(Probe().HiiGetHiiHandles(Database(), nullptr));
  ASSERT_TRUE(all);
  EXPECT_EQ(all.get()[2], second);
  EXPECT_EQ(all.get()[3], nullptr);
  constexpr EFI_GUID kUnknown = {1, 2, 3, {4}};
  EXPECT_EQ(Probe().HiiGetHiiHandles(Database(), &kUnknown), nullptr);
}

constexpr const char* kRecoveryLanguages =
    "en-US;fr-FR;de-DE;es-ES;it-IT;pt-PT;nl-BE;da-DA;sv-SV;no-NO;fi-FI;ja-JA;zh-CN;ko-KR;ru-RU";

// The language choice, with the 15 tags of the recovery strings as they are stored.
TEST(HiiLanguageTest, BestLanguage) {
  struct Row {
    const char* candidate;
    const char* expected;  // "" for no match
  };
  const Row rows[] = {
      {"en-US", "en-US"}, {"fr-FR", "fr-FR"}, {"ja-JP", "ja-JA"},       {"sv-SE", "sv-SV"},
      {"da-DK", "da-DA"}, {"nl-NL", "nl-BE"}, {"zh-HK", "zh-CN"},       {"pt-BR", "pt-PT"},
      {"de", "de-DE"},    {"nb-NO", ""},      {"ru-RU;en-US", "ru-RU"},  // only the first tag of a candidate counts
      {"x", ""},          {"", ""},           {"zh-Hant-TW", "zh-CN"},   // cut twice
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidate);
    const CHAR8* const candidates[] = {row.candidate};
    const zk::AsciiStringView best = zk::BestLanguage(kRecoveryLanguages, candidates);
    EXPECT_EQ(std::string(best.Data() == nullptr ? "" : best.Data(), best.Length()), row.expected);
  }
}

TEST_F(HiiLibTest, GetBestLanguage) {
  // Candidates in order; missing ones are skipped: a missing PlatformLang falls to the list's first.
  const CHAR8* const fallback[] = {nullptr, "nb-NO", kRecoveryLanguages};
  auto chosen = Own(Probe().GetBestLanguage(kRecoveryLanguages, fallback, 3));
  EXPECT_STREQ(chosen.get(), "en-US");
  const CHAR8* const none[] = {"nb-NO"};
  EXPECT_EQ(Probe().GetBestLanguage(kRecoveryLanguages, none, 1), nullptr);
  EXPECT_EQ(Probe().GetBestLanguage(nullptr, fallback, 3), nullptr);
}

// A list with four languages, a configuration language among them: string 2 is a title, 29 is
// empty, and 30 is there in every language but French.
class HiiStringsTest : public HiiLibTest {
 protected:
  void SetUp() override {
    HiiLibTest::SetUp();
    std::vector<std::vector<UINT8>> packages;
    for (const std::string language : {"en-US", "fr-FR", "x-UEFI-ns", "ja-JA"}) {
      std::vector<std::u16string> texts(29, u"-");
      texts[1] = u"title " + std::u16string(language.begin(), language.begin() + 5);
      texts[28] = u"";
      if (language != "fr-FR") {
        texts.push_back(u"thirty");
      }
      packages.push_back(StringPackage(language, texts));
    }
    const auto strings = PackageArray({packages[0], packages[1], packages[2], packages[3]});
    const void* const arrays[] = {strings.data()};
    ASSERT_EQ(Probe().HiiAddPackages(Database(), &kListGuid, nullptr, arrays, 1, &handle_), EFI_SUCCESS);
  }
  void SetPlatformLang(const char* value) {
    if (value == nullptr) {
      machine.variables().Remove(u"PlatformLang", gEfiGlobalVariableGuid);
      return;
    }
    // Stored with its NUL, as the setup browser does.
    SetVariable(u"PlatformLang", gEfiGlobalVariableGuid,
                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                std::vector<uint8_t>(value, value + std::strlen(value) + 1));
  }
  EFI_HII_HANDLE handle_ = nullptr;
};

TEST_F(HiiStringsTest, GetString) {
  struct Row {
    const char* name;
    const char* language;
    const char* platformLang;  // nullptr: variable absent
    EFI_STRING_ID id;
    const char* expected;  // nullptr: no string
  };
  const Row rows[] = {
      {"explicit language", "fr-FR", nullptr, 2, "title fr-FR"},
      {"platform language chosen", nullptr, "ja-JP", 2, "title ja-JA"},
      {"no platform language: first of the list", nullptr, nullptr, 2, "title en-US"},
      {"unmatched platform language: first of the list", nullptr, "nb-NO", 2, "title en-US"},
      {"missing id", "en-US", nullptr, 68, nullptr},
      {"id 0", "en-US", nullptr, 0, nullptr},
      {"unsupported language", "de-DE", nullptr, 2, nullptr},
      {"empty string is a string", "en-US", nullptr, 29, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetPlatformLang(row.platformLang);
    auto text = Own(Probe().HiiGetString(Strings(), handle_, row.id, row.language));
    if (row.expected == nullptr) {
      EXPECT_FALSE(text);
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(Narrow(text.get()), row.expected);
    }
  }
  // A failed allocation between the two calls gives no string and no leak.
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().HiiGetString(Strings(), handle_, 2, "en-US"), nullptr);
  EXPECT_EQ(Probe().HiiGetString(Strings(), reinterpret_cast<EFI_HII_HANDLE>(0x3000), 2, nullptr), nullptr);

  auto languages = Own(Probe().HiiGetSupportedLanguages(Strings(), handle_));
  EXPECT_STREQ(languages.get(), "en-US;fr-FR;x-UEFI-ns;ja-JA");
}

TEST_F(HiiStringsTest, SetStringInEveryLanguage) {
  EXPECT_EQ(Probe().HiiSetString(Strings(), handle_, 29, u"Error 0x0000000F", nullptr), EFI_SUCCESS);
  for (const char* language : {"en-US", "fr-FR", "ja-JA"}) {
    EXPECT_EQ(StringOf(handle_, language, 29), u"Error 0x0000000F") << language;
  }
  // Configuration languages are left alone.
  EXPECT_EQ(StringOf(handle_, "x-UEFI-ns", 29), u"");

  // One language only.
  EXPECT_EQ(Probe().HiiSetString(Strings(), handle_, 2, u"Titre", "fr-FR"), EFI_SUCCESS);
  EXPECT_EQ(StringOf(handle_, "fr-FR", 2), u"Titre");
  EXPECT_EQ(StringOf(handle_, "en-US", 2), u"title en-US");

  // The first failure (French has no string 30) stops the walk and is returned.
  EXPECT_EQ(Probe().HiiSetString(Strings(), handle_, 30, u"X", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(StringOf(handle_, "en-US", 30), u"X");
  EXPECT_EQ(StringOf(handle_, "ja-JA", 30), u"thirty");

  EXPECT_EQ(Probe().HiiSetString(Strings(), handle_, 2, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().HiiSetString(Strings(), reinterpret_cast<EFI_HII_HANDLE>(0x3000), 2, u"X", nullptr), EFI_NOT_FOUND);
}

}  // namespace
