// The drivers the boot loaded and what their entry points returned.
#include "emulator/core/StatusText.h"
#include "emulator/report/Report.h"

namespace zkemu {
namespace {

nlohmann::json BuildDrivers(const BootFacts& boot) {
  const BootOutcome& o = boot.outcome;
  nlohmann::json drivers = nlohmann::json::array();
  for (size_t i = 0; i < o.entryStatus.size(); ++i) {
    const auto& [name, status] = o.entryStatus[i];
    // The runner notes a driver as not started before calling it: if the boot ended there, the
    // entry point never returned.
    const bool endedInEntry = i + 1 == o.entryStatus.size() && status == EFI_NOT_STARTED &&
                              (o.Reset() || o.stopped) && o.reachedPhase == BootPhase::DriverDispatch;
    drivers.push_back(
        {{"name", name}, {"status", endedInEntry ? "none" : StatusText(status)}, {"returned", !endedInEntry}});
  }
  return drivers;
}

void DriversText(const nlohmann::json& drivers, ReportText& out) {
  out.Heading("drivers", false);
  if (drivers.empty())
    out.Item("(none loaded)");
  for (const nlohmann::json& d : drivers) {
    const std::string name = d["name"].get<std::string>();
    out.Item(d["returned"].get<bool>() ? name + ": entry returned " + d["status"].get<std::string>()
                                       : name + ": entry did not return (the boot ended in it)");
  }
}

ZKEMU_REGISTER_BOOT_SECTION(drivers, {"drivers", 100, BuildDrivers, DriversText});

}  // namespace
}  // namespace zkemu
