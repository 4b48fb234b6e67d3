// The form browser's copies of one form set's varstores: loaded through the form set's Config
// Access (ExtractConfig), changed by the user and by question handlers (BrowserCallback), and
// stored through RouteConfig when the user saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/hii/HiiDatabase.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"

namespace zkemu {

class Machine;

struct VarstoreCopy {
  const HiiVarstore* store = nullptr;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> saved;  // What the driver holds (or the defaults when it held nothing).
  bool fromDriver = false;     // ExtractConfig answered; else the question defaults.
  bool Changed() const { return bytes != saved; }
};

class FormSetCopies {
 public:
  FormSetCopies(Machine& machine, const HiiPackageList& list, const HiiFormSet& set,
                EFI_HII_CONFIG_ACCESS_PROTOCOL* access);

  const HiiPackageList& list() const { return list_; }
  const HiiFormSet& set() const { return set_; }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access() const { return access_; }
  bool loaded() const { return loaded_; }

  // Reads every varstore through ExtractConfig once; a varstore the driver does not serve
  // starts from the questions' defaults.
  void Load();
  VarstoreCopy* Find(EFI_VARSTORE_ID id);
  VarstoreCopy* Find(const EFI_GUID* guid, const std::u16string& name);
  std::optional<std::vector<uint8_t>> Bytes(const HiiVarstore& store) const;

  // The question's value in its copy (false when it has no storage there).
  bool Read(const HiiStatement& q, uint64_t* value) const;
  void Write(const HiiStatement& q, uint64_t value);
  // The standard defaults into every question that has one.
  void LoadDefaults();
  // Discards the user's changes.
  void Discard();
  // RouteConfig of every changed copy; the first failure is returned, the others still tried.
  EFI_STATUS Save(std::vector<std::string>* routed);

 private:
  Machine& machine_;
  const HiiPackageList& list_;
  const HiiFormSet& set_;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access_;
  std::vector<VarstoreCopy> copies_;
  bool loaded_ = false;
};

}  // namespace zkemu
