// The setup varstores whose byte layout is known, decoded field by field for the reports and
// zkemu vars: factory data, identity tags, password policy, the recovery policy and the flag
// bytes the setup pages test.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "emulator/core/VariableStore.h"

namespace zkemu {

// {"kind": "fields", "fields": [{"name", "offset", "value"}...]} for a known varstore; a field
// the stored bytes do not reach is left out and the record marked "short".
std::optional<nlohmann::json> DecodeSetupLayout(const StoredVariable& variable);

}  // namespace zkemu
