// The HII database and HII string protocols of every emulated machine (a built-in service,
// "hii"): package lists are copied in, checked package by package, and kept until removed or
// the boot ends. String packages are parsed into their strings so that GetString, SetString and
// GetLanguages work on them; forms packages are checked and parsed into their form sets
// (emulator/hii/FormPackage.h); ExportPackageLists writes the current strings back as UCS-2 blocks.
//
// A malformed package list is refused with EFI_INVALID_PARAMETER and recorded; it never crashes
// the emulator. Database changes are recorded in the trace (kind "hii").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "emulator/hii/FormPackage.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiString.h"

namespace zkemu {

// One string package as the database holds it. Strings are indexed by id - 1; an id the package
// skips holds no string.
struct HiiStringPackage {
  std::string language;
  EFI_STRING_ID languageName = 0;
  std::vector<std::u16string> strings;
  std::vector<bool> present;
};

struct HiiPackage {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;  // Whole package, header included (string packages: as given).
  int stringPackage = -1;      // Index into HiiPackageList::strings for string packages.
};

struct HiiPackageList {
  uint64_t magic = 0;
  EFI_GUID guid{};
  EFI_HANDLE driverHandle = nullptr;
  std::vector<HiiPackage> packages;
  std::vector<HiiStringPackage> strings;
  std::vector<HiiFormSet> formSets;  // Every form set of the list's forms packages, checked.
  std::vector<uint8_t> exported;  // Export() of the current content; empty after a change.
};

// The string package a browser shows for a PlatformLang value: the same tag, else the first
// with the same primary language, else the list's first; null when the list has none.
const HiiStringPackage* BestStringPackage(const HiiPackageList& list, const std::string& platformLang);
// A string of a package; nullopt when the package skips the id.
std::optional<std::u16string> PackageString(const HiiStringPackage& package, EFI_STRING_ID id);

// Parses the string blocks of one string package; an error text on failure, empty on success.
std::string ParseStringPackage(const uint8_t* package, size_t length, HiiStringPackage& out);
// Checks and parses a whole package list into out; an error text on failure.
std::string ParsePackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, HiiPackageList& out);

class HiiDatabaseService : public Service {
 public:
  static constexpr uint64_t kDatabaseSignature = 0x4244494949454B5AULL;  // "ZKEIIIDB"
  static constexpr uint64_t kStringSignature = 0x5254534949454B5AULL;    // "ZKEIISTR"

  // Settings (scenario key "hii"): refuse-lists: [GUID, ...] makes NewPackageList of a list with
  // one of these GUIDs fail with EFI_OUT_OF_RESOURCES, as a database out of space does.
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  // EFI_HII_DATABASE_PROTOCOL.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* length, EFI_HII_HANDLE* handles);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN* size, EFI_HII_PACKAGE_LIST_HEADER* buffer);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driverHandle);

  // EFI_HII_STRING_PROTOCOL.
  EFI_STATUS NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language, const CHAR16* text);
  EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16* text, UINTN* size,
                       EFI_FONT_INFO** fontInfo);
  EFI_STATUS SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size);

  // For tests and the zkemu commands: the lists in registration order.
  const std::vector<std::unique_ptr<HiiPackageList>>& Lists() const { return lists_; }
  EFI_HII_DATABASE_PROTOCOL* Database() { return &database_.table; }
  EFI_HII_STRING_PROTOCOL* Strings() { return &strings_.table; }
  // Binds the service to a machine without installing its protocols (unit tests of the tables).
  void Attach(Machine& machine);

 private:
  HiiPackageList* Find(EFI_HII_HANDLE handle) const;
  std::vector<uint8_t> Export(const HiiPackageList& list) const;
  void Note(const std::string& summary, std::map<std::string, std::string> fields);

  InterfaceBlock<HiiDatabaseService, EFI_HII_DATABASE_PROTOCOL> database_{};
  InterfaceBlock<HiiDatabaseService, EFI_HII_STRING_PROTOCOL> strings_{};
  std::vector<std::unique_ptr<HiiPackageList>> lists_;
  std::vector<EFI_GUID> refused_;
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace zkemu
