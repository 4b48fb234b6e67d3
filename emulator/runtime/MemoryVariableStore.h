// The machine's variable store: variables in creation order, volatile ones dropped at reset,
// non-volatile ones saved to and loaded from a JSON file:
//
//   {"format": "zkemu-variables-1",
//    "variables": [{"name": "BootOrder", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//                   "attributes": 7, "data": "0000"}]}
//
// (data in lower-case hex). Size limits follow a typical firmware store; the driver-facing
// rules (attributes, size protocol, deletion) are in the runtime services of EmulatedMachine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/VariableStore.h"

namespace zkemu {

class MemoryVariableStore : public VariableStore {
 public:
  static constexpr uint64_t kDefaultCapacity = 1024 * 1024;     // Name and data bytes, all variables.
  static constexpr uint64_t kDefaultMaxVariableSize = 0x10000;  // Name and data bytes, one variable.

  void Put(const StoredVariable& variable) override;
  std::optional<StoredVariable> Find(const std::u16string& name, const EFI_GUID& guid) const override;
  void Remove(const std::u16string& name, const EFI_GUID& guid) override;
  std::vector<StoredVariable> All() const override { return variables_; }
  void DiscardVolatile() override;
  bool SaveNonVolatile(const std::string& path, std::string* error) const override;
  bool LoadNonVolatile(const std::string& path, std::string* error) override;
  // The file's text, as written and read by the two above.
  std::string NonVolatileText() const;
  bool LoadNonVolatileText(const std::string& text, std::string* error);

  // For the runtime services: in-place access and space accounting.
  StoredVariable* Lookup(const std::u16string& name, const EFI_GUID& guid);
  const std::vector<StoredVariable>& Items() const { return variables_; }
  uint64_t UsedBytes() const;
  uint64_t capacity = kDefaultCapacity;
  uint64_t maxVariableSize = kDefaultMaxVariableSize;

  static std::string NameToUtf8(const std::u16string& name);
  static std::u16string NameFromUtf8(const std::string& s);

 private:
  std::vector<StoredVariable> variables_;
};

}  // namespace zkemu
