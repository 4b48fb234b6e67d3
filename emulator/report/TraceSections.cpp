// The sections read straight off the boot's trace events: status codes, PCD settings, the
// recovery agent's record, protocols, HII package lists, events armed, vendor calls, dialogs.
#include "emulator/report/Report.h"

namespace zkemu {
namespace {

using nlohmann::json;

// The summaries of the events of a kind, as lines under a heading.
json Summaries(const std::vector<const TraceEvent*>& events) {
  // Starts as an array so that a boot without such events gives [] in the JSON; a default json
  // value would stay null.
  json lines = json::array();
  for (const TraceEvent* e : events)
    lines.push_back(e->summary);
  return lines;
}

// With showEmpty false an empty section leaves no trace in the text; with true it prints its title
// and "none". The JSON has the empty array either way.
void LinesText(const char* title, bool showEmpty, const json& lines, ReportText& out) {
  if (lines.empty() && !showEmpty)
    return;
  out.Heading(title, lines.empty());
  for (const json& line : lines)
    out.Item(line.get<std::string>());
}

json BuildStatusCodes(const BootFacts& boot) {
  json codes = json::array();
  for (const TraceEvent* e : boot.OfKind(TraceKind::StatusCode)) {
    // Field gives "" for a missing field, so every member is a string and the get<std::string>()
    // calls in the text functions cannot meet a null.
    codes.push_back({{"type", Field(*e, "type")},
                     {"value", Field(*e, "value")},
                     {"instance", Field(*e, "instance")},
                     {"caller", Field(*e, "caller")},
                     {"summary", e->summary}});
  }
  return codes;
}

void StatusCodesText(const json& codes, ReportText& out) {
  out.Heading("status codes", codes.empty());
  for (const json& c : codes)
    out.Item(c["summary"].get<std::string>());
}

// Taken from the whole boot through OfKind, so settings made before the first driver started are
// listed too.
json BuildPcd(const BootFacts& boot) { return Summaries(boot.OfKind(TraceKind::Pcd)); }
void PcdText(const json& lines, ReportText& out) { LinesText("platform settings (PCD) set", false, lines, out); }

json BuildAgent(const BootFacts& boot) { return Summaries(boot.OfKind(TraceKind::Agent)); }
void AgentText(const json& lines, ReportText& out) { LinesText("recovery agent", false, lines, out); }

json BuildProtocols(const BootFacts& boot) {
  json protocols = json::array();
  // Starting at the first driver leaves out the protocols the platform installed during set-up.
  // Each install makes a row: a later removal does not take it away, and installing the same
  // protocol on two handles gives two rows.
  for (const TraceEvent* e : boot.SinceDriversStarted()) {
    const std::string name = Field(*e, "name");
    // The platform gives every image these; they are not the drivers' doing.
    if (e->kind != TraceKind::Protocol || Field(*e, "action") != "install" || name == "LoadedImage" ||
        name == "LoadedImageDevicePath")
      continue;
    // A protocol without a known name is listed by its GUID, so the text never has a blank in its
    // place.
    protocols.push_back({{"protocol", name.empty() ? Field(*e, "guid") : name}, {"handle", Field(*e, "handle")}});
  }
  return protocols;
}

void ProtocolsText(const json& protocols, ReportText& out) {
  out.Heading("protocols installed by drivers", protocols.empty());
  for (const json& p : protocols)
    out.Item(p["protocol"].get<std::string>() + " on " + p["handle"].get<std::string>());
}

json BuildHii(const BootFacts& boot) {
  json lists = json::array();
  std::string driver;  // The driver whose entry runs, or ran last.
  // The walk must follow event order, because a package list is credited to the latest driver
  // start before it. Start A, list 1, start B, list 2 gives A list 1 and B list 2; a list
  // registered later from a callback still counts for B.
  for (const TraceEvent* e : boot.SinceDriversStarted()) {
    if (e->kind == TraceKind::Driver && Field(*e, "action") == "start")
      driver = Field(*e, "driver");
    // Only successful registrations count. The error is looked up in the map itself, since Field
    // could not tell an empty error from none.
    if (e->kind == TraceKind::Hii && Field(*e, "operation") == "NewPackageList" && e->fields.count("error") == 0) {
      lists.push_back({{"driver", driver},
                       {"guid", Field(*e, "guid")},
                       {"packages", Field(*e, "packages")},
                       {"formSets", Field(*e, "formSets")},
                       {"languages", Field(*e, "languages")}});
    }
  }
  return lists;
}

void HiiText(const json& lists, ReportText& out) {
  out.Heading("HII package lists registered by drivers", lists.empty());
  for (const json& h : lists) {
    // An empty language field would leave the phrase hanging, so the text says "none"; the JSON
    // keeps the empty string.
    const std::string languages = h["languages"].get<std::string>();
    out.Item(h["driver"].get<std::string>() + ": " + h["guid"].get<std::string>() + ", " +
             h["packages"].get<std::string>() + " packages (" + h["formSets"].get<std::string>() +
             " form sets; languages " + (languages.empty() ? "none" : languages) + ")");
  }
}

// What the drivers armed: group events and installation notifications.
json BuildArmed(const BootFacts& boot) {
  json armed = json::array();
  for (const TraceEvent* e : boot.SinceDriversStarted()) {
    // A created event counts only when it has a group, so plain timers and private events stay
    // out; every Notify event is taken without a further test.
    if ((e->kind == TraceKind::Event && Field(*e, "action") == "create" && !Field(*e, "group").empty()) ||
        e->kind == TraceKind::Notify)
      armed.push_back(e->summary);
  }
  return armed;
}
// Passes true for showEmpty, so a boot whose drivers armed nothing says so, unlike the PCD and
// agent sections.
void ArmedText(const json& lines, ReportText& out) { LinesText("events armed by drivers", true, lines, out); }

json BuildCalls(const BootFacts& boot) {
  json calls = json::array();
  // The service name comes from the event's source, not from a field.
  for (const TraceEvent* e : boot.OfKind(TraceKind::Call))
    calls.push_back({{"service", e->source}, {"summary", e->summary}});
  return calls;
}

void CallsText(const json& calls, ReportText& out) {
  out.Heading("vendor service calls", calls.empty());
  for (const json& c : calls)
    out.Item(c["service"].get<std::string>() + ": " + c["summary"].get<std::string>());
}

// The framed boxes as drawn; with --quiet or --json they show nowhere else.
json BuildDialogs(const BootFacts& boot) {
  // The title and operation go to the JSON only; the text shows the drawn box alone.
  json dialogs = json::array();
  for (const TraceEvent* e : boot.OfKind(TraceKind::Dialog))
    dialogs.push_back({{"operation", Field(*e, "operation")}, {"title", Field(*e, "title")}, {"drawn", e->summary}});
  return dialogs;
}

void DialogsText(const json& dialogs, ReportText& out) {
  if (dialogs.empty())
    return;
  out.Heading("dialogs shown", false);
  // A box spans several lines in one string, and Item splits it so that each row gets the same
  // indent and the frame stays aligned.
  for (const json& d : dialogs)
    out.Item(d["drawn"].get<std::string>());
}

// The order numbers, not the sequence of these lines, place the sections in the text. The gap at
// 500 is filled by the variables section, which registers itself from its own file.
ZKEMU_REGISTER_BOOT_SECTION(statusCodes, {"status-codes", 200, BuildStatusCodes, StatusCodesText});
ZKEMU_REGISTER_BOOT_SECTION(pcd, {"pcd", 300, BuildPcd, PcdText});
ZKEMU_REGISTER_BOOT_SECTION(agent, {"agent", 400, BuildAgent, AgentText});
ZKEMU_REGISTER_BOOT_SECTION(protocols, {"protocols", 600, BuildProtocols, ProtocolsText});
ZKEMU_REGISTER_BOOT_SECTION(hii, {"hii", 700, BuildHii, HiiText});
ZKEMU_REGISTER_BOOT_SECTION(armed, {"armed", 800, BuildArmed, ArmedText});
ZKEMU_REGISTER_BOOT_SECTION(calls, {"calls", 900, BuildCalls, CallsText});
ZKEMU_REGISTER_BOOT_SECTION(dialogs, {"dialogs", 1000, BuildDialogs, DialogsText});

}  // namespace
}  // namespace zkemu
