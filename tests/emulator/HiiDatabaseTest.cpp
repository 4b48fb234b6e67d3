// The emulated HII database and string protocols, driven through their UEFI tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/hii/HiiDatabase.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// Builds HII package lists byte by byte in vectors, hands them to the emulated database and checks
// what the string and database protocols give back. Small writers append little-endian fields,
// blocks nest into string packages, and packages nest into a list closed by an end package. The
// fixture installs the service on a new machine for each test and drives it through the two
// protocol tables. The parameterized suite at the end damages one valid list by fixed byte
// offsets, so those cases depend on the exact layout the builders produce.
constexpr EFI_GUID kListGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kOtherGuid = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes already present and does not check bounds, so at + 4 must not exceed
// b.size(). It fills in lengths known only once the content has been appended.
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Appends a type byte, the UTF-16 units low byte first, and a 16-bit NUL: u"Bye" takes 1 + 6 + 2 =
// 9 bytes.
void Ucs2Block(std::vector<uint8_t>& b, const std::u16string& text) {
  b.push_back(EFI_HII_SIBT_STRING_UCS2);
  for (char16_t c : text)
    Put16(b, c);
  Put16(b, 0);
}

// A string package: header for the tag, then the given blocks (end block included by caller).
std::vector<uint8_t> StringPackage(const std::string& tag, const std::vector<uint8_t>& blocks) {
  std::vector<uint8_t> p;
  // The fixed part is 46 bytes: length and type 4, header size 4, string offset 4, language window
  // 32, language name id 2. The tag and its NUL follow, so "en-US" gives 46 + 5 + 1 = 52.
  const uint32_t header = 46 + static_cast<uint32_t>(tag.size()) + 1;
  Put32(p, 0);
  Put32(p, header);
  // The string offset equals the header size because the blocks start right after the tag's NUL.
  Put32(p, header);
  for (int i = 0; i < 16; ++i)
    Put16(p, 0);
  // The language name is string id 1, which is why the packages here begin with a string such as
  // "English".
  Put16(p, 1);
  p.insert(p.end(), tag.begin(), tag.end());
  p.push_back(0);
  p.insert(p.end(), blocks.begin(), blocks.end());
  // Length and type share one word: the low 24 bits hold the length, the top byte the type, 0x04
  // for strings. It is patched last because the length covers the blocks too.
  Set32(p, 0, static_cast<uint32_t>(p.size()) | (0x04u << 24));
  return p;
}

// Ids are implied by position, starting at 1, so the order of texts decides which id a test must
// ask for.
std::vector<uint8_t> Blocks(const std::vector<std::u16string>& texts) {
  std::vector<uint8_t> b;
  for (const auto& t : texts)
    Ucs2Block(b, t);
  b.push_back(EFI_HII_SIBT_END);
  return b;
}

std::vector<uint8_t> PackageList(const EFI_GUID& guid, const std::vector<std::vector<uint8_t>>& packages) {
  // 16 bytes of GUID plus a 4-byte total length, which stays zero until the packages are in place.
  std::vector<uint8_t> l(20);
  std::memcpy(l.data(), &guid, 16);
  for (const auto& p : packages)
    l.insert(l.end(), p.begin(), p.end());
  // The end package is only a header: length 4, type 0xDF. It must be appended before the total is
  // written, since the total counts it.
  Put32(l, 4u | (0xDFu << 24));
  Set32(l, 16, static_cast<uint32_t>(l.size()));
  return l;
}

// Both packages define ids 1 to 3. The en-US package is 92 bytes and the fr-FR one 110, so the
// list is 20 + 92 + 110 + 4 = 226 bytes. Changing the first tag's length or the first package's
// strings shifts offsets used by the corruption cases.
std::vector<uint8_t> TwoLanguages() {
  return PackageList(kListGuid, {StringPackage("en-US", Blocks({u"English", u"Hello", u"Bye"})),
                                 StringPackage("fr-FR", Blocks({u"Français", u"Bonjour", u"Au revoir"}))});
}

class HiiDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.BeginBoot();
    hii_.Install(machine_);
    db_ = hii_.Database();
    str_ = hii_.Strings();
  }
  // Holds for refused calls as well: an error status must come back without the machine recording
  // a fault.
  void TearDown() override { EXPECT_TRUE(machine_.Faults().empty()); }

  // Returns null if registration fails; the test continues, because ASSERT macros cannot be used
  // in a function that returns a value. Callers often pass a temporary vector, so later reads
  // through the handle cannot depend on these bytes still existing.
  EFI_HII_HANDLE Register(const std::vector<uint8_t>& list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(
        db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver, &handle),
        EFI_SUCCESS);
    return handle;
  }
  // GetString by its two-step size protocol; the status of the second call in *status.
  std::u16string Get(EFI_HII_HANDLE handle, EFI_STRING_ID id, const char* language, EFI_STATUS* status) {
    UINTN size = 0;
    *status = str_->GetString(str_, language, handle, id, nullptr, &size, nullptr);
    // Even an empty string needs room for its NUL, so a zero size cannot succeed. Any other status
    // is the real answer and goes to the caller unchanged.
    if (*status != EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    // The size is in bytes and includes the NUL, hence half as many CHAR16 units.
    std::vector<CHAR16> buffer(size / 2);
    *status = str_->GetString(str_, language, handle, id, buffer.data(), &size, nullptr);
    return *status == EFI_SUCCESS ? std::u16string(buffer.data()) : std::u16string();
  }
  std::u16string Get(EFI_HII_HANDLE handle, EFI_STRING_ID id, const char* language) {
    EFI_STATUS status;
    std::u16string text = Get(handle, id, language, &status);
    EXPECT_EQ(status, EFI_SUCCESS) << "string " << id << " " << language;
    return text;
  }
  std::string Languages(EFI_HII_HANDLE handle) {
    UINTN size = 0;
    EXPECT_EQ(str_->GetLanguages(str_, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
    std::string text(size, '\0');
    EXPECT_EQ(str_->GetLanguages(str_, handle, text.data(), &size), EFI_SUCCESS);
    // Going through c_str() cuts the text at its first NUL, so the terminator counted in size does
    // not end up in the result.
    return text.c_str();
  }
  std::vector<EFI_HII_HANDLE> List(UINT8 type, const EFI_GUID* guid, EFI_STATUS expected = EFI_SUCCESS) {
    UINTN size = 0;
    EFI_STATUS status = db_->ListPackageLists(db_, type, guid, &size, nullptr);
    // An expected failure such as EFI_NOT_FOUND is normally checked here, as the sizing call
    // already reports it.
    if (status != EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(status, expected);
      return {};
    }
    std::vector<EFI_HII_HANDLE> handles(size / sizeof(EFI_HII_HANDLE));
    EXPECT_EQ(db_->ListPackageLists(db_, type, guid, &size, handles.data()), expected);
    return handles;
  }

  EmulatedMachine machine_;
  HiiDatabaseService hii_;
  EFI_HII_DATABASE_PROTOCOL* db_ = nullptr;
  EFI_HII_STRING_PROTOCOL* str_ = nullptr;
};

TEST_F(HiiDatabaseTest, GetStringFollowsTheSizeProtocol) {
  const EFI_HII_HANDLE handle = Register(TwoLanguages());
  UINTN size = 0;
  ASSERT_EQ(str_->GetString(str_, "fr-FR", handle, 2, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"Bonjour"));
  std::vector<CHAR16> exact(size / 2);
  // One CHAR16 short: 14 bytes where "Bonjour" needs 16. The refused call must write the needed 16
  // back into small.
  UINTN small = size - 2;
  EXPECT_EQ(str_->GetString(str_, "fr-FR", handle, 2, exact.data(), &small, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, size);
  EXPECT_EQ(str_->GetString(str_, "fr-FR", handle, 2, exact.data(), &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(exact.data()), u"Bonjour");
  EXPECT_EQ(Get(handle, 3, "en-US"), u"Bye");
  EXPECT_EQ(Get(handle, 1, "FR-fr"), u"Français") << "tags compare without regard to case";

  struct Case {
    const char* language;
    EFI_STRING_ID id;
    EFI_STATUS status;
  };
  // A bare "fr" does not match "fr-FR", so tags are compared whole. Id 4 is one past the last
  // string, while id 0 is an invalid argument and not a missing string.
  for (const Case& c : {Case{"de-DE", 2, EFI_INVALID_LANGUAGE}, Case{"fr", 2, EFI_INVALID_LANGUAGE},
                        Case{"en-US", 4, EFI_NOT_FOUND}, Case{"en-US", 0, EFI_INVALID_PARAMETER}}) {
    UINTN zero = 0;
    EXPECT_EQ(str_->GetString(str_, c.language, handle, c.id, nullptr, &zero, nullptr), c.status)
        << c.language << " #" << c.id;
  }
  UINTN nonzero = 8;
  EXPECT_EQ(str_->GetString(str_, "en-US", handle, 2, nullptr, &nonzero, nullptr), EFI_INVALID_PARAMETER);
  UINTN any = 0;
  // The address of a local serves as a handle the database never issued.
  int bogus = 0;
  EXPECT_EQ(str_->GetString(str_, "en-US", &bogus, 2, nullptr, &any, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, LanguagesInPackageOrderAndSetStringPerLanguage) {
  const EFI_HII_HANDLE handle = Register(TwoLanguages());
  EXPECT_EQ(Languages(handle), "en-US;fr-FR");
  EXPECT_EQ(str_->SetString(str_, handle, 2, "fr-FR", u"Salut", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(handle, 2, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(handle, 2, "en-US"), u"Hello");
  EXPECT_EQ(str_->SetString(str_, handle, 9, "fr-FR", u"x", nullptr), EFI_NOT_FOUND);
  // An unknown language is EFI_NOT_FOUND here, whereas GetString answers EFI_INVALID_LANGUAGE.
  EXPECT_EQ(str_->SetString(str_, handle, 2, "de-DE", u"x", nullptr), EFI_NOT_FOUND);
  // Reads and two refused SetString calls came after the successful one, so this also requires
  // that none of them left a later Hii record without this text.
  EXPECT_EQ(machine_.trace().OfKind(TraceKind::Hii).back().fields.at("text"), "Salut");

  // The export carries the current strings, and registers again as the same content.
  UINTN size = 0;
  ASSERT_EQ(db_->ExportPackageLists(db_, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> exported(size);
  ASSERT_EQ(
      db_->ExportPackageLists(db_, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())),
      EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(exported.data(), &kListGuid, 16));
  // The first list still holds this GUID under a null driver, so the copy needs a different driver
  // handle. The address of size is just a distinct non-null value.
  const EFI_HII_HANDLE copy = Register(exported, reinterpret_cast<EFI_HANDLE>(&size));
  EXPECT_EQ(Get(copy, 2, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(copy, 3, "en-US"), u"Bye");
}

TEST_F(HiiDatabaseTest, ListRemoveAndDuplicateRegistration) {
  const EFI_HII_HANDLE first = Register(TwoLanguages());
  const EFI_HII_HANDLE other = Register(PackageList(kOtherGuid, {StringPackage("en-US", Blocks({u"English"}))}));
  EXPECT_EQ(List(EFI_HII_PACKAGE_TYPE_ALL, nullptr), (std::vector<EFI_HII_HANDLE>{first, other}));
  EXPECT_EQ(List(EFI_HII_PACKAGE_STRINGS, nullptr).size(), 2u);
  // No forms package was registered, so the type filter matches nothing, and that is an error
  // instead of an empty success.
  List(EFI_HII_PACKAGE_FORMS, nullptr, EFI_NOT_FOUND);
  UINTN size = 0;
  // A GUID must be given exactly when the type is EFI_HII_PACKAGE_TYPE_GUID; this call and the
  // next break that rule one way each.
  EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_TYPE_ALL, &kListGuid, &size, nullptr), EFI_INVALID_PARAMETER);

  // The same GUID again from the same driver handle is refused; from another handle it is a
  // second list.
  const std::vector<uint8_t> again = TwoLanguages();
  EFI_HII_HANDLE refused = nullptr;
  EXPECT_EQ(
      db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(again.data()), nullptr, &refused),
      EFI_INVALID_PARAMETER);
  Register(again, reinterpret_cast<EFI_HANDLE>(&refused));

  EXPECT_EQ(db_->RemovePackageList(db_, first), EFI_SUCCESS);
  EXPECT_EQ(db_->RemovePackageList(db_, first), EFI_NOT_FOUND);
  EFI_STATUS status;
  Get(first, 2, "en-US", &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // Three lists were registered and one removed; the refused one never counted.
  EXPECT_EQ(List(EFI_HII_PACKAGE_TYPE_ALL, nullptr).size(), 2u);
}

TEST_F(HiiDatabaseTest, SkipAndDuplicateBlocksNumberStrings) {
  std::vector<uint8_t> blocks;
  Ucs2Block(blocks, u"English");
  // SKIP1 takes a one-byte count, whereas the duplicate's id and the string count below are
  // 16-bit, low byte first.
  blocks.insert(blocks.end(), {EFI_HII_SIBT_SKIP1, 2});                                        // ids 2, 3 absent
  blocks.insert(blocks.end(), {EFI_HII_SIBT_DUPLICATE, 1, 0});                                 // id 4 = id 1
  blocks.insert(blocks.end(), {EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'a', 0, 0, 0, 'b', 0, 0, 0});  // ids 5, 6
  blocks.push_back(EFI_HII_SIBT_END);
  const EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", blocks)}));
  EFI_STATUS status;
  // Uses the overload that returns the status, because the shorter one would fail the test on a
  // missing string.
  Get(handle, 2, "en-US", &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(handle, 4, "en-US"), u"English");
  EXPECT_EQ(Get(handle, 5, "en-US"), u"a");
  EXPECT_EQ(Get(handle, 6, "en-US"), u"b");
}

TEST_F(HiiDatabaseTest, UpdateReplacesPackagesOfTheSameTypeAndNewStringAddsAnId) {
  const EFI_HII_HANDLE handle = Register(TwoLanguages());
  const std::vector<uint8_t> update =
      PackageList(kListGuid, {StringPackage("de-DE", Blocks({u"Deutsch", u"Hallo", u"Tschüss"}))});
  ASSERT_EQ(db_->UpdatePackageList(db_, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(update.data())),
            EFI_SUCCESS);
  // English and French both disappear although the update holds only German: replacement goes by
  // package type, not by language.
  EXPECT_EQ(Languages(handle), "de-DE");
  EXPECT_EQ(Get(handle, 3, "de-DE"), u"Tschüss");

  EFI_STRING_ID id = 0;
  ASSERT_EQ(str_->NewString(str_, handle, &id, "de-DE", nullptr, u"Neu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(Get(handle, 4, "de-DE"), u"Neu");
  // The update removed fr-FR, and NewString does not create a package for a missing language when
  // no language name is passed.
  EXPECT_EQ(str_->NewString(str_, handle, &id, "fr-FR", nullptr, u"x", nullptr), EFI_UNSUPPORTED);
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits or
// underscores. The change edits a valid list in place.
struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
};

class HiiDatabaseRefuses : public HiiDatabaseTest, public ::testing::WithParamInterface<Corruption> {};

// Offsets in TwoLanguages(): list header 0..19, en-US package from 20 (its header 20..71).
TEST_P(HiiDatabaseRefuses, MalformedPackageList) {
  std::vector<uint8_t> list = TwoLanguages();
  GetParam().change(list);
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(
      db_->NewPackageList(db_, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &handle),
      EFI_INVALID_PARAMETER);
  // A refusal must leave the output handle untouched, store no list and trace an error.
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(hii_.Lists().empty());
  EXPECT_EQ(machine_.trace().OfKind(TraceKind::Hii).back().fields.count("error"), 1u);
}

// Offsets patched below: 16 is the list length, 20 the first package's length and type, 24 its
// header size, 28 its string offset, 71 the tag's NUL and 72 the first block's type. A list length
// of 20 covers the list header alone.
INSTANTIATE_TEST_SUITE_P(
    Lists, HiiDatabaseRefuses,
    ::testing::Values(Corruption{"ListLengthTooSmall", [](auto& l) { Set32(l, 16, 20); }},
                      Corruption{"ListLengthBeyondPackages",
                                 [](auto& l) { Set32(l, 16, static_cast<uint32_t>(l.size() + 8)); }},
                      Corruption{"PackageLongerThanList", [](auto& l) { Set32(l, 20, 0x04FFFFFFu); }},
                      Corruption{"PackageLengthZero", [](auto& l) { Set32(l, 20, 0x04000000u); }},
                      Corruption{"NoEndPackage",
                                 [](auto& l) {
                                   l.resize(l.size() - 4);
                                   // The total is rewritten to match, so the missing end package
                                   // is the defect found and not a wrong length.
                                   Set32(l, 16, static_cast<uint32_t>(l.size()));
                                 }},
                      Corruption{"EndPackageNotLast",
                                 [](auto& l) {
                                   l.insert(l.end(), {0, 0, 0, 0});
                                   Set32(l, 16, static_cast<uint32_t>(l.size()));
                                 }},
                      Corruption{"HeaderSizeTooSmall", [](auto& l) { Set32(l, 24, 40); }},
                      Corruption{"StringInfoBeyondPackage", [](auto& l) { Set32(l, 28, 0x10000); }},
                      Corruption{"LanguageNotTerminated", [](auto& l) { l[20 + 51] = 'X'; }},
                      Corruption{"UnknownBlockType", [](auto& l) { l[20 + 52] = 0x7E; }},
                      Corruption{"DuplicateOfMissingString",
                                 [](auto& l) {
                                   // Turns the first block into a duplicate of id 9, low byte
                                   // first, when no string has been defined yet.
                                   l[20 + 52] = EFI_HII_SIBT_DUPLICATE;
                                   l[20 + 53] = 9;
                                   l[20 + 54] = 0;
                                 }},
                      Corruption{"UnterminatedString",
                                 [](auto& l) {
                                   // The en-US package loses its last NUL and end block: its string runs
                                   // into the length of the next package.
                                   const uint32_t header = l[20] | (l[21] << 8) | (l[22] << 16);
                                   // Despite its name, header holds the 24-bit package length, 92.
                                   // Bytes 109 to 111 are overwritten: the two NUL bytes of "Bye"
                                   // and the end block.
                                   for (size_t i = 20 + header - 3; i < 20 + header; ++i)
                                     l[i] = 'z';
                                 }}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zkemu
