// Decodes a variable store as an engineer reads it: load options with their trailer, the boot
// orders, the maker's boot-order record and settings, the recovery status and information log;
// anything else as hex. Secrets show only their size (the report's redaction rules apply).
//
// Built once as JSON; the text form is rendered from the same JSON, so both say the same.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/core/VariableStore.h"

namespace zkemu {

// A short readable view of a variable's data, with secrets redacted.
std::string VariableView(const StoredVariable& variable);

nlohmann::json DecodeVariable(const StoredVariable& variable);
// {"variables": [...]} in the store's order.
nlohmann::json DecodeVariables(const std::vector<StoredVariable>& variables);
std::string RenderVariables(const nlohmann::json& decoded);

}  // namespace zkemu
