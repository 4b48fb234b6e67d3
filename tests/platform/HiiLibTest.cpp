#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/lib/HiiLib.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/Status.h"
#include "tests/platform/FakeBootServices.h"

namespace {

using zktest::Narrow;

constexpr EFI_GUID kListGuid = {0x09F004D3, 0x38F7, 0x4DFE, {0xAF, 0xA2, 0xEF, 0x2D, 0xEE, 0x28, 0x41, 0x30}};
constexpr EFI_GUID kOtherGuid = {0xD8D21DBF, 0x63AB, 0x4673, {0xB4, 0xCB, 0x52, 0x28, 0xDC, 0x5B, 0x30, 0x9E}};

// An in-memory HII database: package lists kept byte for byte, two-step list and export.
class FakeHiiDatabase {
 public:
  FakeHiiDatabase() {
    current_ = this;
    protocol_.NewPackageList = &NewPackageList;
    protocol_.RemovePackageList = &RemovePackageList;
    protocol_.ListPackageLists = &ListPackageLists;
    protocol_.ExportPackageLists = &ExportPackageLists;
  }
  ~FakeHiiDatabase() { current_ = nullptr; }

  EFI_HII_DATABASE_PROTOCOL* Protocol() { return &protocol_; }
  const std::vector<UINT8>& List(EFI_HII_HANDLE handle) { return lists_.at(handle); }
  size_t Count() const { return lists_.size(); }
  EFI_STATUS newStatus = EFI_SUCCESS;
  EFI_HANDLE lastDeviceHandle = nullptr;

 private:
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                          EFI_HANDLE device, EFI_HII_HANDLE* handle) {
    FakeHiiDatabase& self = *current_;
    self.lastDeviceHandle = device;
    if (EFI_ERROR(self.newStatus)) {
      return self.newStatus;
    }
    UINT32 length;
    std::memcpy(&length, &list->PackageLength, sizeof(length));
    const auto* bytes = reinterpret_cast<const UINT8*>(list);
    *handle = reinterpret_cast<EFI_HII_HANDLE>(++self.next_);
    self.lists_[*handle] = std::vector<UINT8>(bytes, bytes + length);
    self.order_.push_back(*handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle) {
    FakeHiiDatabase& self = *current_;
    if (self.lists_.erase(handle) == 0) {
      return EFI_NOT_FOUND;
    }
    std::erase(self.order_, handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8 type, const EFI_GUID*, UINTN* size,
                                            EFI_HII_HANDLE* handles) {
    FakeHiiDatabase& self = *current_;
    EXPECT_EQ(type, EFI_HII_PACKAGE_TYPE_ALL);
    const UINTN needed = self.order_.size() * sizeof(EFI_HII_HANDLE);
    if (self.order_.empty()) {
      return EFI_NOT_FOUND;
    }
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(handles, self.order_.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle, UINTN* size,
                                              EFI_HII_PACKAGE_LIST_HEADER* buffer) {
    FakeHiiDatabase& self = *current_;
    auto it = self.lists_.find(handle);
    if (it == self.lists_.end()) {
      return EFI_NOT_FOUND;
    }
    if (*size < it->second.size()) {
      *size = it->second.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, it->second.data(), it->second.size());
    *size = it->second.size();
    return EFI_SUCCESS;
  }

  static inline FakeHiiDatabase* current_ = nullptr;
  EFI_HII_DATABASE_PROTOCOL protocol_{};
  std::map<EFI_HII_HANDLE, std::vector<UINT8>> lists_;
  std::vector<EFI_HII_HANDLE> order_;
  uintptr_t next_ = 0x1000;
};

// An in-memory string store: per handle a language list and strings by (language, id), with
// the statuses of the UEFI string protocol.
class FakeHiiString {
 public:
  FakeHiiString() {
    current_ = this;
    protocol_.GetString = &GetString;
    protocol_.SetString = &SetString;
    protocol_.GetLanguages = &GetLanguages;
  }
  ~FakeHiiString() { current_ = nullptr; }

  EFI_HII_STRING_PROTOCOL* Protocol() { return &protocol_; }
  void AddLanguage(EFI_HII_HANDLE handle, const std::string& language) {
    std::string& list = languages_[handle];
    list += (list.empty() ? "" : ";") + language;
  }
  void Add(EFI_HII_HANDLE handle, const std::string& language, EFI_STRING_ID id, std::u16string text) {
    strings_[{handle, language, id}] = std::move(text);
  }
  std::u16string Get(EFI_HII_HANDLE handle, const std::string& language, EFI_STRING_ID id) {
    return strings_.at({handle, language, id});
  }
  int failSetAfter = -1;  // SetString fails after this many successes
  int sets = 0;

 private:
  using Key = std::tuple<EFI_HII_HANDLE, std::string, EFI_STRING_ID>;

  bool HasLanguage(EFI_HII_HANDLE handle, const std::string& language) {
    const std::string list = ";" + languages_[handle] + ";";
    return list.find(";" + language + ";") != std::string::npos;
  }
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE handle,
                                     EFI_STRING_ID id, CHAR16* text, UINTN* size, EFI_FONT_INFO**) {
    FakeHiiString& self = *current_;
    if (size == nullptr || (text == nullptr && *size != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    if (!self.HasLanguage(handle, language)) {
      return EFI_INVALID_LANGUAGE;
    }
    auto it = self.strings_.find({handle, language, id});
    if (it == self.strings_.end()) {
      return EFI_NOT_FOUND;
    }
    const UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(text, it->second.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                     const CHAR8* language, const CHAR16* text, const EFI_FONT_INFO*) {
    FakeHiiString& self = *current_;
    if (!self.HasLanguage(handle, language)) {
      return EFI_INVALID_LANGUAGE;
    }
    if (self.failSetAfter >= 0 && self.sets >= self.failSetAfter) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto it = self.strings_.find({handle, language, id});
    if (it == self.strings_.end()) {
      return EFI_NOT_FOUND;
    }
    it->second = text;
    ++self.sets;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, CHAR8* languages,
                                        UINTN* size) {
    FakeHiiString& self = *current_;
    auto it = self.languages_.find(handle);
    if (it == self.languages_.end()) {
      return EFI_NOT_FOUND;
    }
    const UINTN needed = it->second.size() + 1;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(languages, it->second.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }

  static inline FakeHiiString* current_ = nullptr;
  EFI_HII_STRING_PROTOCOL protocol_{};
  std::map<EFI_HII_HANDLE, std::string> languages_;
  std::map<Key, std::u16string> strings_;
};

// Runtime services with one variable, PlatformLang, when set.
class FakePlatformLang {
 public:
  explicit FakePlatformLang(const char* value) : value_(value) {
    current_ = this;
    table_.GetVariable = &GetVariable;
    previous_ = std::exchange(gRT, &table_);
  }
  ~FakePlatformLang() {
    gRT = previous_;
    current_ = nullptr;
  }

 private:
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32*, UINTN* size, VOID* data) {
    const char* value = current_->value_;
    if (value == nullptr || std::u16string(name) != u"PlatformLang" || !(*guid == gEfiGlobalVariableGuid)) {
      return EFI_NOT_FOUND;
    }
    const UINTN needed = std::strlen(value) + 1;  // stored with its NUL, as the setup browser does
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, value, needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  static inline FakePlatformLang* current_ = nullptr;
  const char* value_;
  EFI_RUNTIME_SERVICES table_{};
  EFI_RUNTIME_SERVICES* previous_ = nullptr;
};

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

TEST(HiiLibTest, AddPackagesBuildsOneList) {
  zktest::FakeBootServices boot;
  FakeHiiDatabase database;
  const auto strings =
      PackageArray({Package(EFI_HII_PACKAGE_STRINGS, {1, 2, 3}), Package(EFI_HII_PACKAGE_STRINGS, {4})});
  const auto forms = PackageArray({Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0xA7})});
  const void* const arrays[] = {strings.data(), forms.data()};
  int device = 0;

  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, &device, arrays, &handle), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(database.lastDeviceHandle, &device);

  std::vector<UINT8> expected(16);
  std::memcpy(expected.data(), &kListGuid, 16);
  const UINT32 total = 20 + 7 + 5 + 6 + 4;
  expected.insert(expected.end(), {static_cast<UINT8>(total), 0, 0, 0});
  for (const auto& p : {Package(EFI_HII_PACKAGE_STRINGS, {1, 2, 3}), Package(EFI_HII_PACKAGE_STRINGS, {4}),
                        Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0xA7})}) {
    expected.insert(expected.end(), p.begin(), p.end());
  }
  expected.insert(expected.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  EXPECT_EQ(database.List(handle), expected);
  EXPECT_EQ(boot.LiveBuffers(), 0u);  // the built list is the database's copy, ours is freed

  EXPECT_EQ(zk::HiiRemovePackages(database.Protocol(), handle), EFI_SUCCESS);
  EXPECT_EQ(database.Count(), 0u);
  EXPECT_EQ(zk::HiiRemovePackages(database.Protocol(), handle), EFI_NOT_FOUND);

  // A guarded registration is removed again at the end of its scope.
  {
    zk::HiiPackageListGuard guarded(database.Protocol());
    ASSERT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, arrays, guarded.Receive()), EFI_SUCCESS);
    EXPECT_EQ(database.Count(), 1u);
  }
  EXPECT_EQ(database.Count(), 0u);
}

TEST(HiiLibTest, AddPackagesFailures) {
  zktest::FakeBootServices boot;
  FakeHiiDatabase database;
  const auto strings = PackageArray({Package(EFI_HII_PACKAGE_STRINGS, {1})});
  const void* const good[] = {strings.data()};
  const UINT8 shortArray[4] = {3, 0, 0, 0};
  const void* const bad[] = {strings.data(), shortArray};
  const void* const missing[] = {nullptr};
  EFI_HII_HANDLE handle = reinterpret_cast<EFI_HII_HANDLE>(1);

  EXPECT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, bad, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, missing, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(zk::HiiAddPackages(nullptr, kListGuid, nullptr, good, &handle), EFI_INVALID_PARAMETER);
  boot.FailAllocation(1);
  EXPECT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, good, &handle), EFI_OUT_OF_RESOURCES);
  database.newStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, good, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(database.Count(), 0u);
}

TEST(HiiLibTest, HandlesByGuid) {
  zktest::FakeBootServices boot;
  FakeHiiDatabase database;
  EXPECT_EQ(zk::HiiGetHiiHandles(database.Protocol(), &kListGuid), nullptr);  // empty database

  const auto strings = PackageArray({Package(EFI_HII_PACKAGE_STRINGS, {1})});
  const void* const arrays[] = {strings.data()};
  EFI_HII_HANDLE first, other, second;
  ASSERT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, arrays, &first), EFI_SUCCESS);
  ASSERT_EQ(zk::HiiAddPackages(database.Protocol(), kOtherGuid, nullptr, arrays, &other), EFI_SUCCESS);
  ASSERT_EQ(zk::HiiAddPackages(database.Protocol(), kListGuid, nullptr, arrays, &second), EFI_SUCCESS);

  zk::PoolPtr<EFI_HII_HANDLE> matching(zk::HiiGetHiiHandles(database.Protocol(), &kListGuid));
  ASSERT_TRUE(matching);
  EXPECT_EQ(matching[0], first);
  EXPECT_EQ(matching[1], second);
  EXPECT_EQ(matching[2], nullptr);
  zk::PoolPtr<EFI_HII_HANDLE> all(zk::HiiGetHiiHandles(database.Protocol(), nullptr));
  EXPECT_EQ(all[2], second);
  EXPECT_EQ(all[3], nullptr);
  constexpr EFI_GUID kUnknown = {1, 2, 3, {4}};
  EXPECT_EQ(zk::HiiGetHiiHandles(database.Protocol(), &kUnknown), nullptr);
}

// The language choice, with the 15 tags of the recovery strings as they are stored.
TEST(HiiLibTest, BestLanguage) {
  const char* supported = "en-US;fr-FR;de-DE;es-ES;it-IT;pt-PT;nl-BE;da-DA;sv-SV;no-NO;fi-FI;ja-JA;zh-CN;ko-KR;ru-RU";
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
    const zk::AsciiStringView best = zk::BestLanguage(supported, candidates);
    EXPECT_EQ(std::string(best.Data() == nullptr ? "" : best.Data(), best.Length()), row.expected);
  }

  // Candidates in order; missing ones are skipped: a missing PlatformLang falls to the list's first.
  const CHAR8* const fallback[] = {nullptr, "nb-NO", supported};
  zktest::FakeBootServices boot;
  zk::PoolPtr<CHAR8> chosen(zk::GetBestLanguage(supported, fallback));
  EXPECT_STREQ(chosen.Get(), "en-US");
  const CHAR8* const none[] = {"nb-NO"};
  EXPECT_EQ(zk::GetBestLanguage(supported, none), nullptr);
  EXPECT_EQ(zk::GetBestLanguage(nullptr, fallback), nullptr);
}

class HiiStringsTest : public ::testing::Test {
 protected:
  HiiStringsTest() {
    for (const char* language : {"en-US", "fr-FR", "x-UEFI-ns", "ja-JA"}) {
      strings_.AddLanguage(handle_, language);
      strings_.Add(handle_, language, 29, u"");
      strings_.Add(handle_, language, 2, std::u16string(u"title ") + std::u16string(language, language + 5));
    }
  }
  zktest::FakeBootServices boot_;
  FakeHiiString strings_;
  EFI_HII_HANDLE handle_ = reinterpret_cast<EFI_HII_HANDLE>(0x2000);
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
    FakePlatformLang platform(row.platformLang);
    zk::PoolPtr<CHAR16> text(zk::HiiGetString(strings_.Protocol(), handle_, row.id, row.language));
    if (row.expected == nullptr) {
      EXPECT_FALSE(text);
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(Narrow(text.Get()), row.expected);
    }
  }
  // A failed allocation between the two calls gives no string and no leak.
  boot_.FailAllocation(1);
  EXPECT_EQ(zk::HiiGetString(strings_.Protocol(), handle_, 2, "en-US"), nullptr);
  EXPECT_EQ(zk::HiiGetString(strings_.Protocol(), reinterpret_cast<EFI_HII_HANDLE>(0x3000), 2, nullptr), nullptr);

  zk::PoolPtr<CHAR8> languages(zk::HiiGetSupportedLanguages(strings_.Protocol(), handle_));
  EXPECT_STREQ(languages.Get(), "en-US;fr-FR;x-UEFI-ns;ja-JA");
}

TEST_F(HiiStringsTest, SetStringInEveryLanguage) {
  EXPECT_EQ(zk::HiiSetString(strings_.Protocol(), handle_, 29, u"Error 0x0000000F", nullptr), EFI_SUCCESS);
  for (const char* language : {"en-US", "fr-FR", "ja-JA"}) {
    EXPECT_EQ(Narrow(strings_.Get(handle_, language, 29).c_str()), "Error 0x0000000F") << language;
  }
  // Configuration languages are left alone.
  EXPECT_EQ(strings_.Get(handle_, "x-UEFI-ns", 29), u"");

  // One language only.
  EXPECT_EQ(zk::HiiSetString(strings_.Protocol(), handle_, 2, u"Titre", "fr-FR"), EFI_SUCCESS);
  EXPECT_EQ(strings_.Get(handle_, "fr-FR", 2), u"Titre");
  EXPECT_EQ(strings_.Get(handle_, "en-US", 2), u"title en-US");

  // The first failure stops the walk and is returned.
  strings_.failSetAfter = strings_.sets + 1;
  EXPECT_EQ(zk::HiiSetString(strings_.Protocol(), handle_, 2, u"X", nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(strings_.Get(handle_, "en-US", 2), u"X");
  EXPECT_EQ(strings_.Get(handle_, "fr-FR", 2), u"Titre");

  EXPECT_EQ(zk::HiiSetString(strings_.Protocol(), handle_, 2, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(zk::HiiSetString(strings_.Protocol(), reinterpret_cast<EFI_HII_HANDLE>(0x3000), 2, u"X", nullptr),
            EFI_NOT_FOUND);
}

}  // namespace
