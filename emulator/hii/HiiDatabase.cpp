/*
 * Parses binary package lists into records, keeps them for a boot, and answers the HII database
 * and HII string protocols from them. Calls arrive at small entry functions, which recover the
 * service from the protocol table and forward to the matching HiiDatabaseService method. A handle
 * is the address of a record in lists_, and it is compared with those addresses before any use.
 * String edits change only the parsed strings, so Export writes string packages anew from them and
 * copies other packages from their registered bytes. Each record caches its export, so a method
 * that alters a record must clear that cache.
 */
#include "emulator/hii/HiiDatabase.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/core/TextForms.h"
#include "platform/uefi/Status.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

constexpr uint64_t kListMagic = 0x5453494C4949484BULL;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned first, because shifting it by 24 as an int could reach the
// sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Overwrites four bytes that must already exist; Export uses it to fill in lengths once they are
// known.
void Put32At(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Compares whole tags without regard to ASCII case: "en-us" equals "en-US", but "en" does not. The
// casts to unsigned char keep tolower defined for bytes above 0x7F.
bool SameLanguage(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads strings out of a block area, bounded by end.
class BlockReader {
 public:
  BlockReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  // The reading methods and Skip do not check bounds themselves, so callers must ask Has first.
  // The position must never pass the end, or the unsigned difference would become huge and every
  // later check would succeed.
  bool Has(size_t n) const { return static_cast<size_t>(end_ - at_) >= n; }
  uint8_t U8() { return *at_++; }
  uint16_t U16() {
    const uint16_t v = Le16(at_);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    const uint32_t v = Le32(at_);
    at_ += 4;
    return v;
  }
  void Skip(size_t n) { at_ += n; }
  const uint8_t* Position() const { return at_; }

  // Consumes the terminator too, leaving the reader at the next block or string. Returns false
  // when the data ends before a NUL, which includes a single odd byte left over; out then holds a
  // partial string.
  bool Ucs2(std::u16string& out) {
    out.clear();
    while (Has(2)) {
      const char16_t c = static_cast<char16_t>(U16());
      if (c == 0) {
        return true;
      }
      out += c;
    }
    return false;
  }
  // SCSU text: the single-byte window of Latin-1 is all we accept.
  bool Scsu(std::u16string& out) {
    out.clear();
    while (Has(1)) {
      const uint8_t c = U8();
      if (c == 0) {
        return true;
      }
      out += static_cast<char16_t>(c);
    }
    return false;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

}  // namespace

// Checks the header, then walks the string blocks up to the end block. Ids are not stored in the
// data but follow from position: strings[0] is id 1. The vectors strings and present must
// therefore grow together. After an error in a block, out holds what was read so far, so callers
// must discard it.
std::string ParseStringPackage(const uint8_t* package, size_t length, HiiStringPackage& out) {
  // The extra byte is the least a language tag can take, its terminator; it also makes the fixed
  // header fields below readable.
  if (length < EFI_HII_STRING_PACKAGE_FIXED_SIZE + 1) {
    return "string package shorter than its header";
  }
  const uint32_t headerSize = Le32(package + 4);
  const uint32_t infoOffset = Le32(package + 8);
  if (headerSize < EFI_HII_STRING_PACKAGE_FIXED_SIZE + 1 || headerSize > length) {
    return "string package header size " + std::to_string(headerSize) + " out of range";
  }
  // The offset counts from the start of the package and may leave a gap after the header, but may
  // not point into it. An offset equal to length passes here and fails in the loop for want of an
  // end block.
  if (infoOffset < headerSize || infoOffset > length) {
    return "string information offset " + std::to_string(infoOffset) + " out of range";
  }
  const char* tag = reinterpret_cast<const char*>(package + EFI_HII_STRING_PACKAGE_FIXED_SIZE);
  const size_t tagRoom = headerSize - EFI_HII_STRING_PACKAGE_FIXED_SIZE;
  // The search is confined to the header, so a result equal to the room means that no NUL was
  // found there.
  const size_t tagLength = strnlen(tag, tagRoom);
  if (tagLength == tagRoom || tagLength == 0) {
    return "string package language is empty or not terminated within the header";
  }
  out = HiiStringPackage{};
  out.language.assign(tag, tagLength);
  out.languageName = Le16(package + 44);

  BlockReader r(package + infoOffset, package + length);
  auto add = [&](std::u16string text) {
    out.strings.push_back(std::move(text));
    out.present.push_back(true);
  };
  // Reserves ids without giving them a string. After one string, a skip of 3 takes ids 2 to 4, and
  // the next string becomes id 5.
  auto skip = [&](size_t count) {
    out.strings.resize(out.strings.size() + count);
    out.present.resize(out.present.size() + count, false);
  };
  std::u16string text;
  while (true) {
    if (!r.Has(1)) {
      return "string blocks run past the package without an end block";
    }
    // Ids are 16 bits wide and start at 1, so 65535 entries is the limit. The test runs before
    // every block, the end block included, so an excess left by the last skip or string list is
    // caught as well.
    if (out.strings.size() > 0xFFFF) {
      return "more than 65535 string ids";
    }
    const uint8_t type = r.U8();
    switch (type) {
      case EFI_HII_SIBT_END:
        // The end block must be the last byte of the package; its length and its blocks have to
        // agree exactly.
        if (r.Position() != package + length) {
          return "bytes after the end block";
        }
        return {};
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font variants carry one more byte, a font id, ahead of the text. It is skipped, so
        // the font is not kept.
        if (type == EFI_HII_SIBT_STRING_UCS2_FONT) {
          if (!r.Has(1))
            return "truncated string block";
          r.Skip(1);
        }
        if (!r.Ucs2(text))
          return "unterminated UCS-2 string";
        add(text);
        break;
      // A count followed by that many strings, each taking the next id. The font variant has its
      // extra byte before the count, hence 3 bytes to check instead of 2. A count of 0 adds
      // nothing.
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        if (!r.Has(type == EFI_HII_SIBT_STRINGS_UCS2_FONT ? 3 : 2))
          return "truncated strings block";
        if (type == EFI_HII_SIBT_STRINGS_UCS2_FONT)
          r.Skip(1);
        const uint16_t count = r.U16();
        for (uint16_t i = 0; i < count; ++i) {
          if (!r.Ucs2(text))
            return "unterminated UCS-2 string";
          add(text);
        }
        break;
      }
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        if (type == EFI_HII_SIBT_STRING_SCSU_FONT) {
          if (!r.Has(1))
            return "truncated string block";
          r.Skip(1);
        }
        if (!r.Scsu(text))
          return "unterminated SCSU string";
        add(text);
        break;
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        if (!r.Has(type == EFI_HII_SIBT_STRINGS_SCSU_FONT ? 3 : 2))
          return "truncated strings block";
        if (type == EFI_HII_SIBT_STRINGS_SCSU_FONT)
          r.Skip(1);
        const uint16_t count = r.U16();
        for (uint16_t i = 0; i < count; ++i) {
          if (!r.Scsu(text))
            return "unterminated SCSU string";
          add(text);
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (!r.Has(2))
          return "truncated duplicate block";
        const uint16_t of = r.U16();
        // Only an earlier id can be duplicated, and not one that was skipped. The test for 0 must
        // come first, since of - 1 is used as an index.
        if (of == 0 || of > out.strings.size() || !out.present[of - 1]) {
          return "duplicate of string " + std::to_string(of) + ", which does not exist";
        }
        // add takes its argument by value, so the text is copied before push_back can reallocate
        // the vector it comes from.
        add(out.strings[of - 1]);
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (!r.Has(1))
          return "truncated skip block";
        skip(r.U8());
        break;
      case EFI_HII_SIBT_SKIP2:
        if (!r.Has(2))
          return "truncated skip block";
        skip(r.U16());
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Size of the block's own header: type, second type, and a length of 1, 2 or 4 bytes. The
        // type byte is already consumed, so one less has to remain.
        const size_t fixed = type == EFI_HII_SIBT_EXT1 ? 3 : type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        if (!r.Has(fixed - 1))
          return "truncated extended block";
        r.U8();  // BlockType2
        const uint32_t total = type == EFI_HII_SIBT_EXT1 ? r.U8() : type == EFI_HII_SIBT_EXT2 ? r.U16() : r.U32();
        // The length covers the whole block, header included. An EXT2 block of length 10 has 4
        // header bytes, so 6 more are skipped. A length below the header size would make the
        // subtraction wrap.
        if (total < fixed || !r.Has(total - fixed))
          return "extended block length out of range";
        r.Skip(total - fixed);
        break;
      }
      default:
        return "unknown string block type " + std::to_string(type);
    }
  }
}

// Splits a list into packages and parses strings and forms on the way; the first error ends the
// work. No buffer size comes with the pointer, so the length in the list header is the only bound.
// On an error out is partly filled, which is why both callers in this file parse into a fresh
// record.
std::string ParsePackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, HiiPackageList& out) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(list);
  const uint32_t total = Le32(base + 16);
  // The smallest list is a 20-byte list header and a 4-byte end package.
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER)) {
    return "package list length " + std::to_string(total) + " too small";
  }
  // Caps the length at 256 MiB, so that a garbage header does not send the parser far through
  // memory.
  if (total > (256u << 20)) {
    return "package list length " + std::to_string(total) + " implausible";
  }
  std::memcpy(&out.guid, base, sizeof(EFI_GUID));
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (true) {
    // at never exceeds total, because each package length is checked against the rest of the list;
    // the subtraction cannot wrap.
    if (total - at < sizeof(EFI_HII_PACKAGE_HEADER)) {
      return "package list ends without an end package";
    }
    const uint32_t header = Le32(base + at);
    // One 32-bit word holds both fields: the low 24 bits are the length and the top 8 the type.
    // For example, 0x02000120 is type 2 with 288 bytes. The minimum length checked below also
    // ensures that the loop advances.
    const uint32_t length = header & 0xFFFFFF;
    const uint8_t type = static_cast<uint8_t>(header >> 24);
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > total - at) {
      return "package at offset " + std::to_string(at) + " has length " + std::to_string(length) + " outside the list";
    }
    if (type == EFI_HII_PACKAGE_END) {
      if (length != sizeof(EFI_HII_PACKAGE_HEADER) || at + length != total) {
        return "end package is not the last 4 bytes of the list";
      }
      // The end package is not stored in packages; Export appends its own.
      return {};
    }
    HiiPackage package;
    package.type = type;
    package.bytes.assign(base + at, base + at + length);
    if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage strings;
      const std::string error = ParseStringPackage(base + at, length, strings);
      if (!error.empty()) {
        return "string package at offset " + std::to_string(at) + ": " + error;
      }
      package.stringPackage = static_cast<int>(out.strings.size());
      // The index stored in package.stringPackage was taken before this push, so it names the
      // element added here.
      out.strings.push_back(std::move(strings));
    } else if (type == EFI_HII_PACKAGE_FORMS) {
      // Form sets are appended, so those of several forms packages end up in one vector in list
      // order.
      const std::string error = ParseFormPackage(base + at, length, out.formSets);
      if (!error.empty()) {
        return "forms package at offset " + std::to_string(at) + ": " + error;
      }
    } else if (type == EFI_HII_PACKAGE_TYPE_GUID && length < sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
      // ListPackageLists reads a GUID right behind the package header, so a shorter package of
      // this type must not enter a list.
      return "GUID package shorter than its header";
    }
    out.packages.push_back(std::move(package));
    at += length;
  }
}

// Tries the exact tag, then the primary language, then the first package. For "fr-CA", a list with
// "en-US" and "fr-FR" gives "fr-FR", and a list with only "en-US" gives that. The result points
// into list.strings and lasts only as long as that vector is unchanged.
const HiiStringPackage* BestStringPackage(const HiiPackageList& list, const std::string& platformLang) {
  if (list.strings.empty()) {
    return nullptr;
  }
  // Without a hyphen, find returns npos and substr keeps the whole tag.
  const std::string primary = platformLang.substr(0, platformLang.find('-'));
  for (const HiiStringPackage& p : list.strings) {
    if (p.language == platformLang) {
      return &p;
    }
  }
  for (const HiiStringPackage& p : list.strings) {
    if (!primary.empty() && p.language.substr(0, p.language.find('-')) == primary) {
      return &p;
    }
  }
  return &list.strings.front();
}

// Ids start at 1, so the test for 0 has to precede the index. A skipped id gives nullopt, while a
// present but empty string gives an empty string.
std::optional<std::u16string> PackageString(const HiiStringPackage& package, EFI_STRING_ID id) {
  if (id == 0 || id > package.strings.size() || !package.present[id - 1]) {
    return std::nullopt;
  }
  return package.strings[id - 1];
}

namespace {

// Leads from the protocol table a caller passes back to the service, by way of the signature that
// Attach stored beside the table. The entry functions below turn a null result into
// EFI_INVALID_PARAMETER.
HiiDatabaseService* FromDatabase(const EFI_HII_DATABASE_PROTOCOL* self) {
  return self == nullptr ? nullptr
                         : ServiceFrom<HiiDatabaseService>(const_cast<EFI_HII_DATABASE_PROTOCOL*>(self),
                                                           HiiDatabaseService::kDatabaseSignature);
}
HiiDatabaseService* FromString(const EFI_HII_STRING_PROTOCOL* self) {
  return self == nullptr ? nullptr
                         : ServiceFrom<HiiDatabaseService>(const_cast<EFI_HII_STRING_PROTOCOL*>(self),
                                                           HiiDatabaseService::kStringSignature);
}

EFI_STATUS EFIAPI NewPackageListEntry(const EFI_HII_DATABASE_PROTOCOL* self, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                      EFI_HANDLE driver, EFI_HII_HANDLE* handle) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->NewPackageList(list, driver, handle);
}
EFI_STATUS EFIAPI RemovePackageListEntry(const EFI_HII_DATABASE_PROTOCOL* self, EFI_HII_HANDLE handle) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->RemovePackageList(handle);
}
EFI_STATUS EFIAPI UpdatePackageListEntry(const EFI_HII_DATABASE_PROTOCOL* self, EFI_HII_HANDLE handle,
                                         const EFI_HII_PACKAGE_LIST_HEADER* list) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->UpdatePackageList(handle, list);
}
EFI_STATUS EFIAPI ListPackageListsEntry(const EFI_HII_DATABASE_PROTOCOL* self, UINT8 type, const EFI_GUID* guid,
                                        UINTN* length, EFI_HII_HANDLE* handles) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->ListPackageLists(type, guid, length, handles);
}
EFI_STATUS EFIAPI ExportPackageListsEntry(const EFI_HII_DATABASE_PROTOCOL* self, EFI_HII_HANDLE handle, UINTN* size,
                                          EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->ExportPackageLists(handle, size, buffer);
}
// Notifications are not offered, so nothing is ever registered that the unregister call could
// find.
EFI_STATUS EFIAPI RegisterNotifyEntry(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*, EFI_HII_DATABASE_NOTIFY,
                                      EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnregisterNotifyEntry(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI FindKeyboardLayoutsEntry(const EFI_HII_DATABASE_PROTOCOL*, UINT16*, EFI_GUID*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayoutEntry(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*,
                                         EFI_HII_KEYBOARD_LAYOUT*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayoutEntry(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI GetPackageListHandleEntry(const EFI_HII_DATABASE_PROTOCOL* self, EFI_HII_HANDLE handle,
                                            EFI_HANDLE* driver) {
  HiiDatabaseService* s = FromDatabase(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->GetPackageListHandle(handle, driver);
}

// The language's display name and the font are accepted but dropped; only the text reaches the
// service.
EFI_STATUS EFIAPI NewStringEntry(const EFI_HII_STRING_PROTOCOL* self, EFI_HII_HANDLE handle, EFI_STRING_ID* id,
                                 const CHAR8* language, const CHAR16*, const CHAR16* text, const EFI_FONT_INFO*) {
  HiiDatabaseService* s = FromString(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->NewString(handle, id, language, text);
}
EFI_STATUS EFIAPI GetStringEntry(const EFI_HII_STRING_PROTOCOL* self, const CHAR8* language, EFI_HII_HANDLE handle,
                                 EFI_STRING_ID id, CHAR16* text, UINTN* size, EFI_FONT_INFO** fontInfo) {
  HiiDatabaseService* s = FromString(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->GetString(language, handle, id, text, size, fontInfo);
}
EFI_STATUS EFIAPI SetStringEntry(const EFI_HII_STRING_PROTOCOL* self, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                 const CHAR8* language, const CHAR16* text, const EFI_FONT_INFO*) {
  HiiDatabaseService* s = FromString(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->SetString(handle, id, language, text);
}
EFI_STATUS EFIAPI GetLanguagesEntry(const EFI_HII_STRING_PROTOCOL* self, EFI_HII_HANDLE handle, CHAR8* languages,
                                    UINTN* size) {
  HiiDatabaseService* s = FromString(self);
  return s == nullptr ? EFI_INVALID_PARAMETER : s->GetLanguages(handle, languages, size);
}
EFI_STATUS EFIAPI GetSecondaryLanguagesEntry(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, const CHAR8*, CHAR8*,
                                             UINTN*) {
  return EFI_NOT_FOUND;  // No package carries secondary languages.
}

}  // namespace

// Fills both protocol tables and the signature and owner beside each, which the entry functions
// need to find their way back here.
void HiiDatabaseService::Attach(Machine& machine) {
  machine_ = &machine;
  database_.signature = kDatabaseSignature;
  database_.owner = this;
  EFI_HII_DATABASE_PROTOCOL& d = database_.table;
  d.NewPackageList = NewPackageListEntry;
  d.RemovePackageList = RemovePackageListEntry;
  d.UpdatePackageList = UpdatePackageListEntry;
  d.ListPackageLists = ListPackageListsEntry;
  d.ExportPackageLists = ExportPackageListsEntry;
  d.RegisterPackageNotify = RegisterNotifyEntry;
  d.UnregisterPackageNotify = UnregisterNotifyEntry;
  d.FindKeyboardLayouts = FindKeyboardLayoutsEntry;
  d.GetKeyboardLayout = GetKeyboardLayoutEntry;
  d.SetKeyboardLayout = SetKeyboardLayoutEntry;
  d.GetPackageListHandle = GetPackageListHandleEntry;
  strings_.signature = kStringSignature;
  strings_.owner = this;
  EFI_HII_STRING_PROTOCOL& s = strings_.table;
  s.NewString = NewStringEntry;
  s.GetString = GetStringEntry;
  s.SetString = SetStringEntry;
  s.GetLanguages = GetLanguagesEntry;
  s.GetSecondaryLanguages = GetSecondaryLanguagesEntry;
}

void HiiDatabaseService::Configure(const YAML::Node& settings) {
  CheckKeys(settings, {"refuse-lists"}, "hii");
  // Settings replace the earlier ones; without the key, no list is refused.
  refused_.clear();
  if (settings && settings["refuse-lists"]) {
    RequireSequence(settings["refuse-lists"], "refuse-lists");
    for (const YAML::Node& guid : settings["refuse-lists"]) {
      refused_.push_back(ReadGuid(guid));
    }
  }
}

// The tables must be filled before they are published. Clearing lists_ frees the records of the
// previous boot, so handles from it are no longer valid.
void HiiDatabaseService::Install(Machine& machine) {
  Attach(machine);
  lists_.clear();
  handle_ = nullptr;
  // Both protocols are installed through the same handle_, reset to null above.
  machine.InstallProtocol(&handle_, gEfiHiiDatabaseProtocolGuid, &database_.table);
  machine.InstallProtocol(&handle_, gEfiHiiStringProtocolGuid, &strings_.table);
}

// The boot's state stays readable after the boot (tests inspect it); the next Install starts
// the database afresh, as a reset does.
void HiiDatabaseService::EndBoot(Machine&) {}

// Before Attach there is no machine to trace to, so the note is dropped.
void HiiDatabaseService::Note(const std::string& summary, std::map<std::string, std::string> fields) {
  if (machine_ == nullptr) {
    return;
  }
  machine_->trace().Record({.kind = TraceKind::Hii, .source = "hii", .summary = summary, .fields = std::move(fields)});
}

// Compares addresses without dereferencing the handle, so a removed, foreign or null handle gives
// nullptr as long as no current record has that address. lists_ remains the owner of the result.
HiiPackageList* HiiDatabaseService::Find(EFI_HII_HANDLE handle) const {
  for (const auto& list : lists_) {
    if (list.get() == handle) {
      return list.get();
    }
  }
  return nullptr;
}

// Parses into a new record and adds it to lists_ only after every check, so a refused list leaves
// the database as it was and *handle unwritten.
EFI_STATUS HiiDatabaseService::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driverHandle,
                                              EFI_HII_HANDLE* handle) {
  if (list == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<HiiPackageList>();
  const std::string error = ParsePackageList(list, *record);
  if (!error.empty()) {
    Note("NewPackageList refused: " + error, {{"operation", "NewPackageList"}, {"error", error}});
    return EFI_INVALID_PARAMETER;
  }
  // The same GUID may be registered again for another driver handle; only the pair must be unique.
  for (const auto& other : lists_) {
    if (other->guid == record->guid && other->driverHandle == driverHandle) {
      Note("NewPackageList refused: " + FormatGuid(record->guid) + " is already registered for that driver handle",
           {{"operation", "NewPackageList"}, {"guid", FormatGuid(record->guid)}, {"error", "duplicate"}});
      return EFI_INVALID_PARAMETER;
    }
  }
  // Lets the settings provoke a failure for chosen GUIDs. This comes after the other checks, so a
  // malformed or duplicate list still gets its own error.
  for (const EFI_GUID& refused : refused_) {
    if (std::memcmp(&refused, &record->guid, sizeof refused) == 0) {
      Note("NewPackageList refused: " + FormatGuid(record->guid) + " (database out of resources)",
           {{"operation", "NewPackageList"}, {"guid", FormatGuid(record->guid)}, {"error", "out of resources"}});
      return EFI_OUT_OF_RESOURCES;
    }
  }
  record->magic = kListMagic;
  record->driverHandle = driverHandle;
  std::string languages;
  for (const HiiStringPackage& p : record->strings) {
    languages += (languages.empty() ? "" : ";") + p.language;
  }
  *handle = record.get();
  Note("NewPackageList " + FormatGuid(record->guid) + " (" + std::to_string(record->packages.size()) + " packages)",
       {{"operation", "NewPackageList"},
        {"guid", FormatGuid(record->guid)},
        {"packages", std::to_string(record->packages.size())},
        {"formSets", std::to_string(record->formSets.size())},
        {"languages", languages}});
  // Moving the unique_ptr does not move the record, so the address just handed out as the handle
  // stays valid, also when lists_ grows.
  lists_.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabaseService::RemovePackageList(EFI_HII_HANDLE handle) {
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->get() == handle) {
      // The note reads the GUID from the record, so it has to precede the erase that frees it.
      Note("RemovePackageList " + FormatGuid((*it)->guid),
           {{"operation", "RemovePackageList"}, {"guid", FormatGuid((*it)->guid)}});
      lists_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Replaces packages by type: an update holding only strings drops all old string packages and
// keeps packages of other types. The record itself stays, so its handle remains valid.
EFI_STATUS HiiDatabaseService::UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* target = Find(handle);
  if (target == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Parsed apart from the target, so that a refused update changes nothing.
  HiiPackageList update;
  const std::string error = ParsePackageList(list, update);
  if (!error.empty()) {
    Note("UpdatePackageList refused: " + error, {{"operation", "UpdatePackageList"}, {"error", error}});
    return EFI_INVALID_PARAMETER;
  }
  // Packages of each type the update carries replace those of that type.
  for (const HiiPackage& p : update.packages) {
    auto& packages = target->packages;
    // Only the old packages are searched, so two packages of one type in the update both survive;
    // the second pass simply finds nothing to erase.
    packages.erase(
        std::remove_if(packages.begin(), packages.end(), [&](const HiiPackage& q) { return q.type == p.type; }),
        packages.end());
  }
  // stringPackage is an index into a strings vector, and target and update each count from 0. Both
  // are gathered into one new vector here and every index is rewritten to its new place; without
  // that, a package could point at the wrong language.
  std::vector<HiiStringPackage> strings;
  std::vector<HiiPackage> kept;
  for (HiiPackage& p : target->packages) {
    if (p.stringPackage >= 0) {
      strings.push_back(std::move(target->strings[p.stringPackage]));
      p.stringPackage = static_cast<int>(strings.size() - 1);
    }
    kept.push_back(std::move(p));
  }
  for (HiiPackage& p : update.packages) {
    if (p.stringPackage >= 0) {
      strings.push_back(std::move(update.strings[p.stringPackage]));
      p.stringPackage = static_cast<int>(strings.size() - 1);
    }
    kept.push_back(std::move(p));
  }
  target->packages = std::move(kept);
  target->strings = std::move(strings);
  // The cached bytes describe the old packages, so the next export must build them again.
  target->exported.clear();
  Note("UpdatePackageList " + FormatGuid(target->guid),
       {{"operation", "UpdatePackageList"}, {"guid", FormatGuid(target->guid)}});
  return EFI_SUCCESS;
}

// Collects the handles of lists holding a package of the given type, in order of registration.
// Lengths are in bytes, not in handles. A length of 0 with null handles asks for the size: two
// matches on a 64-bit platform report 16.
EFI_STATUS HiiDatabaseService::ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* length,
                                                EFI_HII_HANDLE* handles) {
  if (length == nullptr || (*length > 0 && handles == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A GUID must be given for the GUID package type and for no other.
  if ((type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> found;
  for (const auto& list : lists_) {
    bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
    for (const HiiPackage& p : list->packages) {
      if (match) {
        break;
      }
      if (p.type != type) {
        continue;
      }
      if (type != EFI_HII_PACKAGE_TYPE_GUID) {
        match = true;
      } else {
        EFI_GUID packageGuid;
        // Copied out because the GUID sits at an odd place in a byte vector, with no promise of
        // alignment. ParsePackageList has checked that the bytes are there.
        std::memcpy(&packageGuid, p.bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER), sizeof packageGuid);
        match = packageGuid == *guid;
      }
    }
    if (match) {
      found.push_back(list.get());
    }
  }
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  const UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*length < needed) {
    *length = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(found.begin(), found.end(), handles);
  *length = needed;
  return EFI_SUCCESS;
}

// Rebuilds the binary list from the record. Lengths are filled in after the data they cover, since
// re-encoded strings may differ in size from the registered ones.
std::vector<uint8_t> HiiDatabaseService::Export(const HiiPackageList& list) const {
  std::vector<uint8_t> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(out.data(), &list.guid, sizeof(EFI_GUID));
  for (const HiiPackage& p : list.packages) {
    if (p.stringPackage < 0) {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
      continue;
    }
    // The header as registered, then the current strings.
    const HiiStringPackage& s = list.strings[p.stringPackage];
    const size_t start = out.size();
    // ParseStringPackage has checked this size against the package, so the copy below stays within
    // the bytes.
    const uint32_t headerSize = Le32(p.bytes.data() + 4);
    out.insert(out.end(), p.bytes.begin(), p.bytes.begin() + headerSize);
    // The blocks follow the header directly here, so the offset is set to the header size even if
    // the registered package had a gap.
    Put32At(out, start + 8, headerSize);
    // Present strings are all written as plain UCS-2 blocks, whatever block they came from, and
    // absent ids as skips, so that later ids keep their numbers. "A", two absent ids and "B" take
    // 5 + 2 + 5 bytes, plus 1 for the end block.
    for (size_t i = 0; i < s.strings.size();) {
      if (s.present[i]) {
        out.push_back(EFI_HII_SIBT_STRING_UCS2);
        for (char16_t c : s.strings[i]) {
          Put16(out, c);
        }
        Put16(out, 0);
        ++i;
        continue;
      }
      size_t run = 0;
      // The run stops at 65535, the most a 16-bit skip count can hold. It is at least 1 here, so i
      // always advances.
      while (i + run < s.strings.size() && !s.present[i + run] && run < 0xFFFF) {
        ++run;
      }
      // A run of 200 fits the one-byte count; a run of 300 needs the two-byte form.
      if (run <= 0xFF) {
        out.push_back(EFI_HII_SIBT_SKIP1);
        out.push_back(static_cast<uint8_t>(run));
      } else {
        out.push_back(EFI_HII_SIBT_SKIP2);
        Put16(out, static_cast<uint16_t>(run));
      }
      i += run;
    }
    out.push_back(EFI_HII_SIBT_END);
    // Same packing as in ParsePackageList: length in the low 24 bits, type in the top 8.
    Put32At(out, start,
            static_cast<uint32_t>(out.size() - start) | (static_cast<uint32_t>(EFI_HII_PACKAGE_STRINGS) << 24));
  }
  const size_t end = out.size();
  out.resize(end + 4);
  Put32At(out, end, 4u | (static_cast<uint32_t>(EFI_HII_PACKAGE_END) << 24));
  // The total goes to offset 16, behind the GUID, and must be written last, when the end package
  // is already counted.
  Put32At(out, 16, static_cast<uint32_t>(out.size()));
  return out;
}

// A null handle exports every list, one after the other, and builds the bytes anew on each call; a
// single list comes from its cache. When the buffer is too small, *size reports the bytes needed
// and nothing is copied.
EFI_STATUS HiiDatabaseService::ExportPackageLists(EFI_HII_HANDLE handle, UINTN* size,
                                                  EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (size == nullptr || (*size > 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> all;
  // Points at either the local buffer or the record's cache, so that a cached list is not copied
  // an extra time.
  const std::vector<uint8_t>* bytes = &all;
  if (handle == nullptr) {
    for (const auto& list : lists_) {
      const std::vector<uint8_t> one = Export(*list);
      all.insert(all.end(), one.begin(), one.end());
    }
  } else {
    HiiPackageList* list = Find(handle);
    if (list == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Drivers export every list to find theirs by GUID, often (a recovery does so for every
    // file it fetches): the bytes are kept until the list changes and copied only into the
    // caller's buffer.
    if (list->exported.empty()) {
      list->exported = Export(*list);
    }
    bytes = &list->exported;
  }
  if (*size < bytes->size()) {
    *size = bytes->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, bytes->data(), bytes->size());
  *size = bytes->size();
  return EFI_SUCCESS;
}

// An unknown handle gives EFI_INVALID_PARAMETER here, not EFI_NOT_FOUND as in the string methods.
EFI_STATUS HiiDatabaseService::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driverHandle) {
  if (driverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const HiiPackageList* list = Find(handle);
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *driverHandle = list->driverHandle;
  return EFI_SUCCESS;
}

// Adds one id to all languages at once, so that an id means the same string in each of them. The
// language must already have a package in the list.
EFI_STATUS HiiDatabaseService::NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language,
                                         const CHAR16* text) {
  if (id == nullptr || language == nullptr || text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = Find(handle);
  if (list == nullptr) {
    return EFI_NOT_FOUND;
  }
  HiiStringPackage* target = nullptr;
  size_t next = 0;
  for (HiiStringPackage& p : list->strings) {
    // The longest package decides the new id, so it is unused in every language. With 10 strings
    // in English and 8 in French, next is 10 and the new id is 11.
    next = std::max(next, p.strings.size());
    if (SameLanguage(p.language, language)) {
      target = &p;
    }
  }
  if (target == nullptr) {
    return EFI_UNSUPPORTED;  // A new language would need a new package; nothing here asks for one.
  }
  // The id is next + 1, which would no longer fit in 16 bits.
  if (next >= 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new id exists in every language; only the named one gets the text.
  for (HiiStringPackage& p : list->strings) {
    p.strings.resize(next + 1);
    // Shorter packages get absent entries up to the new one: in the example above, French ids 9
    // and 10 stay absent and 11 becomes present. The other languages hold an empty string there,
    // which SetString can fill later.
    p.present.resize(next + 1, false);
    p.present[next] = true;
    p.strings[next] = &p == target ? std::u16string(text) : std::u16string();
  }
  list->exported.clear();
  *id = static_cast<EFI_STRING_ID>(next + 1);
  return EFI_SUCCESS;
}

// Looks only in the language named, with no fallback to a related or first one; choosing another
// language is left to the caller. EFI_INVALID_LANGUAGE reports a missing language and
// EFI_NOT_FOUND an unknown handle or id.
EFI_STATUS HiiDatabaseService::GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16* text,
                                         UINTN* size, EFI_FONT_INFO** fontInfo) {
  if (machine_ != nullptr && machine_->CurrentTpl() > TPL_NOTIFY) {
    machine_->Fault("HII GetString called above TPL_NOTIFY");
  }
  // Null text is allowed only with a size of 0, the usual call to learn how large the buffer must
  // be.
  if (language == nullptr || handle == nullptr || id == 0 || size == nullptr || (text == nullptr && *size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const HiiPackageList* list = Find(handle);
  if (list == nullptr) {
    return EFI_NOT_FOUND;
  }
  const HiiStringPackage* package = nullptr;
  for (const HiiStringPackage& p : list->strings) {
    if (SameLanguage(p.language, language)) {
      package = &p;
      break;
    }
  }
  if (package == nullptr) {
    return EFI_INVALID_LANGUAGE;
  }
  if (id > package->strings.size() || !package->present[id - 1]) {
    return EFI_NOT_FOUND;
  }
  const std::u16string& s = package->strings[id - 1];
  // Counted in bytes with the terminator: "OK" needs (2 + 1) * 2 = 6. c_str supplies that
  // terminator for the copy below.
  const UINTN needed = (s.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, s.c_str(), needed);
  *size = needed;
  // Fonts are not kept with the strings, so a caller who asks is told there is none.
  if (fontInfo != nullptr) {
    *fontInfo = nullptr;
  }
  return EFI_SUCCESS;
}

// Replaces the text of an existing id in one language and leaves the others alone. It never
// creates an id; that is the work of NewString.
EFI_STATUS HiiDatabaseService::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language,
                                         const CHAR16* text) {
  if (language == nullptr || text == nullptr || id == 0) {
    return EFI_INVALID_PARAMETER;
  }
  HiiPackageList* list = Find(handle);
  if (list == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (HiiStringPackage& p : list->strings) {
    if (!SameLanguage(p.language, language)) {
      continue;
    }
    if (id > p.strings.size() || !p.present[id - 1]) {
      return EFI_NOT_FOUND;
    }
    p.strings[id - 1] = text;
    // Without this, ExportPackageLists would go on returning the old text from its cache.
    list->exported.clear();
    Note("SetString " + FormatGuid(list->guid) + " #" + std::to_string(id) + " " + p.language + " = \"" +
             zktools::Ucs2ToUtf8(text) + "\"",
         {{"operation", "SetString"},
          {"guid", FormatGuid(list->guid)},
          {"id", std::to_string(id)},
          {"language", p.language},
          {"text", zktools::Ucs2ToUtf8(text)}});
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Joins the language tags with semicolons, in package order, and uses the same size protocol as
// GetString.
EFI_STATUS HiiDatabaseService::GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) {
  if (handle == nullptr || size == nullptr || (*size > 0 && languages == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const HiiPackageList* list = Find(handle);
  if (list == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::string all;
  for (const HiiStringPackage& p : list->strings) {
    all += (all.empty() ? "" : ";") + p.language;
  }
  // One byte per character plus the terminator: "en-US;fr-FR" needs 12. A list without string
  // packages gives an empty string and needs 1.
  const UINTN needed = all.size() + 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(languages, all.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

ZKEMU_REGISTER_SERVICE("hii", HiiDatabaseService);

}  // namespace zkemu
