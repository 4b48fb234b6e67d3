// The report of a zkemu boot run (emulator/report/Report.h: one model, rendered as text and as
// JSON) made from the boots of a scenario's run.
#pragma once

#include <string>
#include <vector>

#include "emulator/report/Report.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {

Report BuildBootReport(ScenarioMachine& run, const std::vector<std::string>& expectationFailures);

}  // namespace zkemu
