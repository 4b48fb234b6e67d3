// What the console showed: its text as the drivers wrote it (JSON only: the text report had it
// live) and the screen as the boot left it.
#include <algorithm>

#include "emulator/report/Report.h"

namespace zkemu {
namespace {

nlohmann::json BuildConsole(const BootFacts& boot) {
  std::string text;
  for (const TraceEvent* e : boot.OfKind(TraceKind::Console))
    text += Field(*e, "text");
  return text;
}

nlohmann::json BuildScreen(const BootFacts& boot) { return boot.screen; }

// What positioned drawing looks like, which the live stream cannot show.
void ScreenText(const nlohmann::json& lines, ReportText& out) {
  const bool drawn =
      std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& l) { return !l.get<std::string>().empty(); });
  if (!drawn)
    return;
  out.Heading("screen at the end of the boot", false);
  for (const nlohmann::json& line : lines)
    out.Item("| " + line.get<std::string>());
}

ZKEMU_REGISTER_BOOT_SECTION(console, {"console", 1050, BuildConsole});
ZKEMU_REGISTER_BOOT_SECTION(screen, {"screen", 1100, BuildScreen, ScreenText});

}  // namespace
}  // namespace zkemu
