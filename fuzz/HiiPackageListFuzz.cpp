// Package lists handed to the HII database: a list it accepts must give its languages and
// strings, take a changed string, export, and the export must be accepted again as a list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/hii/HiiDatabase.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Hii {
  Hii() {
    machine.BeginBoot();
    service.Install(machine);
  }
  zkemu::EmulatedMachine machine;
  zkemu::HiiDatabaseService service;
};

Hii& Database() {
  static auto* hii = new Hii();
  return *hii;
}

using zkfuzz::Require;

std::vector<std::string> Languages(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle) {
  UINTN size = 0;
  if (strings->GetLanguages(strings, handle, nullptr, &size) != EFI_BUFFER_TOO_SMALL) {
    return {};
  }
  std::vector<CHAR8> text(size + 1, 0);
  Require(strings->GetLanguages(strings, handle, text.data(), &size) == EFI_SUCCESS);
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < size && text[i] != 0; ++i) {
    if (text[i] == ';') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  if (!current.empty()) {
    out.push_back(current);
  }
  return out;
}

void ReadStrings(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, const std::string& language) {
  for (EFI_STRING_ID id = 1; id <= 8; ++id) {
    UINTN size = 0;
    if (strings->GetString(strings, language.c_str(), handle, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    Require(size >= sizeof(CHAR16) && size % sizeof(CHAR16) == 0);
    std::vector<CHAR16> text(size / sizeof(CHAR16));
    Require(strings->GetString(strings, language.c_str(), handle, id, text.data(), &size, nullptr) == EFI_SUCCESS);
    Require(text.back() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return 0;
  }
  Hii& hii = Database();
  zkfuzz::MachineCheck check(hii.machine);
  EFI_HII_DATABASE_PROTOCOL* db = hii.service.Database();
  EFI_HII_STRING_PROTOCOL* strings = hii.service.Strings();

  // The caller's buffer holds PackageLength bytes; a length beyond the input is cut to it.
  std::vector<UINT64> storage((size + 7) / 8);
  std::memcpy(storage.data(), data, size);
  auto* list = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(storage.data());
  if (list->PackageLength > size) {
    list->PackageLength = static_cast<UINT32>(size);
  }
  EFI_HII_HANDLE handle = nullptr;
  if (db->NewPackageList(db, list, nullptr, &handle) != EFI_SUCCESS) {
    return 0;
  }
  const std::vector<std::string> languages = Languages(strings, handle);
  for (const std::string& language : languages) {
    ReadStrings(strings, handle, language);
  }
  if (!languages.empty()) {
    (void)strings->SetString(strings, handle, 1, languages.front().c_str(), u"changed", nullptr);
  }

  UINTN exportSize = 0;
  Require(db->ExportPackageLists(db, handle, &exportSize, nullptr) == EFI_BUFFER_TOO_SMALL);
  std::vector<UINT64> exported((exportSize + 7) / 8);
  auto* out = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data());
  Require(db->ExportPackageLists(db, handle, &exportSize, out) == EFI_SUCCESS);
  Require(db->RemovePackageList(db, handle) == EFI_SUCCESS);

  EFI_HII_HANDLE again = nullptr;
  Require(db->NewPackageList(db, out, nullptr, &again) == EFI_SUCCESS);
  Require(Languages(strings, again) == languages);
  Require(db->RemovePackageList(db, again) == EFI_SUCCESS);
  return 0;
}
