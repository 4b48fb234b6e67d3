// The variable store behind GetVariable/SetVariable: attributes, the two-step size protocol,
// enumeration, deletion by size 0, refusal of attribute changes. Non-volatile variables
// survive emulated resets and can be saved to and loaded from a file (zkemu --state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/Base.h"

namespace zkemu {

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// What the variable store held at the start of a boot and at its end (before the reset's
// discarding of volatile variables).
struct VariableChange {
  enum class Kind { Created, Changed, Deleted };
  Kind kind;
  StoredVariable before;  // Empty for Created.
  StoredVariable after;   // Empty for Deleted.
};

class VariableStore {
 public:
  virtual ~VariableStore() = default;
  // Host-side access for scenarios and tests (not recorded as driver writes).
  virtual void Put(const StoredVariable& variable) = 0;
  virtual std::optional<StoredVariable> Find(const std::u16string& name, const EFI_GUID& guid) const = 0;
  virtual void Remove(const std::u16string& name, const EFI_GUID& guid) = 0;
  virtual std::vector<StoredVariable> All() const = 0;  // In creation order.
  // Drops volatile variables, as a reset does.
  virtual void DiscardVolatile() = 0;
  virtual bool SaveNonVolatile(const std::string& path, std::string* error) const = 0;
  virtual bool LoadNonVolatile(const std::string& path, std::string* error) = 0;
};

}  // namespace zkemu
