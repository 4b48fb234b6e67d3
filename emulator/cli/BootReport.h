// The report of a zkemu boot run: boots and how each ended, driver entry statuses, status codes,
// variables created or changed, protocols the drivers installed, faults and pool balance.
// Built once as JSON; the text form is rendered from the same JSON, so both say the same.
//
// Secrets never appear: OsRecoveryPassword and OsRecoveryUsername show only their size, the
// credentials of any URL are masked, and the signing key shows only its SHA-256 fingerprint.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/core/Trace.h"
#include "emulator/core/VariableStore.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {

nlohmann::json BuildBootReport(ScenarioMachine& run, const std::vector<std::string>& expectationFailures);
std::string RenderBootReport(const nlohmann::json& report);


}  // namespace zkemu
