// The report's section on the network interfaces: each interface's IPv4 settings at the start
// of the boot, every change made to them, the settings in force when the settings store was told
// of them (during a recovery), and the settings at the end of the boot.
#include "emulator/report/Report.h"

namespace zkemu {
namespace {

using nlohmann::json;

json BuildNetwork(const BootFacts& boot) {
  json rows = json::array();
  for (const TraceEvent* e : boot.OfKind(TraceKind::Network)) {
    rows.push_back({{"interface", Field(*e, "interface")}, {"phase", Field(*e, "phase")}, {"summary", e->summary}});
  }
  return rows;
}

void NetworkText(const json& rows, ReportText& out) {
  if (rows.empty()) {
    return;
  }
  out.Heading("network interfaces", false);
  for (const json& r : rows) {
    out.Item(r["summary"].get<std::string>());
  }
}

}  // namespace

ZKEMU_REGISTER_BOOT_SECTION(network, {"network", 650, BuildNetwork, NetworkText});

}  // namespace zkemu
