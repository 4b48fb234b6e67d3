#include "emulator/cli/BootReport.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vars/VariableDecoder.h"

namespace zkemu {
namespace {

using nlohmann::json;


std::string PhaseName(BootPhase phase) {
  switch (phase) {
    case BootPhase::DriverDispatch:
      return "driver dispatch";
    case BootPhase::EndOfDxe:
      return "End-of-DXE";
    case BootPhase::ReadyToBoot:
      return "Ready-to-Boot";
    case BootPhase::Done:
      return "done";
  }
  return "?";
}

json VariableJson(const EmulatedMachine& m, const StoredVariable& v, const char* change) {
  json out = {{"change", change},           {"name", Ucs2ToUtf8(v.name)},
              {"guid", FormatGuid(v.guid)}, {"attributes", FormatAttributes(v.attributes)},
              {"size", v.data.size()},      {"view", VariableView(v)}};
  // Load options, boot orders, the recovery status and log, decoded as zkemu vars shows them.
  if (json content = DecodeVariable(v)["content"];
      content.value("kind", "") != "raw" && content.value("kind", "") != "redacted") {
    out["decoded"] = {{"name", out["name"]},
                      {"guid", out["guid"]},
                      {"attributes", out["attributes"]},
                      {"size", out["size"]},
                      {"content", content}};
  }
  const std::string name = m.GuidName(v.guid);
  if (name != EmulatedMachine::GuidText(v.guid)) {
    out["guid-name"] = name;
  }
  return out;
}

std::string Field(const TraceEvent& e, const char* key) {
  auto it = e.fields.find(key);
  return it != e.fields.end() ? it->second : std::string();
}

}  // namespace




nlohmann::json BuildBootReport(ScenarioMachine& run, const std::vector<std::string>& expectationFailures) {
  const Scenario& scenario = run.scenario();
  const std::vector<TraceEvent>& events = run.machine().trace().Events();
  json report;
  report["scenario"] = {{"file", scenario.file}, {"name", scenario.name}};
  json boots = json::array();
  bool anyFault = false;
  for (const BootRecord& record : run.Boots()) {
    const BootOutcome& o = record.outcome;
    json boot;
    boot["boot"] = o.boot;
    boot["reached"] = PhaseName(o.reachedPhase);
    if (o.Reset()) {
      boot["ended"] = "reset";
      boot["reset"] = {{"type", ResetTypeName(*o.resetType)}, {"status", StatusText(o.resetStatus)}};
    } else {
      boot["ended"] = o.stopped ? "stopped" : "done";
    }
    if (!o.endReason.empty())
      boot["reason"] = MaskUrlCredentials(o.endReason);
    json drivers = json::array();
    for (size_t i = 0; i < o.entryStatus.size(); ++i) {
      const auto& [name, status] = o.entryStatus[i];
      // The runner notes a driver as not started before calling it: if the boot ended there,
      // the entry point never returned.
      const bool endedInEntry = i + 1 == o.entryStatus.size() && status == EFI_NOT_STARTED &&
                                (o.Reset() || o.stopped) && o.reachedPhase == BootPhase::DriverDispatch;
      drivers.push_back(
          {{"name", name}, {"status", endedInEntry ? "none" : StatusText(status)}, {"returned", !endedInEntry}});
    }
    boot["drivers"] = drivers;

    json statusCodes = json::array();
    json protocols = json::array();
    json armed = json::array();
    json calls = json::array();
    json dialogs = json::array();
    std::string console;
    json pcd = json::array();
    json hii = json::array();
    json agent = json::array();
    bool driversStarted = false;
    std::string driver;  // the driver whose entry runs, or ran last
    for (const TraceEvent& e : events) {
      if (e.boot != o.boot)
        continue;
      if (e.kind == "driver")
        driversStarted = true;
      if (e.kind == "driver" && Field(e, "action") == "start")
        driver = Field(e, "driver");
      if (e.kind == "hii" && driversStarted && Field(e, "operation") == "NewPackageList" &&
          e.fields.count("error") == 0) {
        hii.push_back({{"driver", driver},
                       {"guid", Field(e, "guid")},
                       {"packages", Field(e, "packages")},
                       {"formSets", Field(e, "formSets")},
                       {"languages", Field(e, "languages")}});
      }
      if (e.kind == "status-code") {
        statusCodes.push_back({{"type", Field(e, "type")},
                               {"value", Field(e, "value")},
                               {"instance", Field(e, "instance")},
                               {"caller", Field(e, "caller")},
                               {"summary", e.summary}});
      } else if (e.kind == "protocol" && driversStarted && Field(e, "action") == "install") {
        const std::string name = Field(e, "name");
        // The platform gives every image these; they are not the drivers' doing.
        if (name == "LoadedImage" || name == "LoadedImageDevicePath")
          continue;
        protocols.push_back({{"protocol", name.empty() ? Field(e, "guid") : name}, {"handle", Field(e, "handle")}});
      } else if (driversStarted &&
                 ((e.kind == "event" && Field(e, "action") == "create" && !Field(e, "group").empty()) ||
                  e.kind == "notify")) {
        // What the drivers armed: group events and installation notifications.
        armed.push_back(e.summary);
      } else if (e.kind == "call") {
        // Vendor services redact their secrets before recording; masked again for safety.
        calls.push_back({{"service", e.source}, {"summary", MaskUrlCredentials(e.summary)}});
      } else if (e.kind == "dialog") {
        // The framed box as drawn; with --quiet or --json it shows nowhere else.
        dialogs.push_back({{"operation", Field(e, "operation")},
                           {"title", MaskUrlCredentials(Field(e, "title"))},
                           {"drawn", MaskUrlCredentials(e.summary)}});
      } else if (e.kind == "pcd") {
        pcd.push_back(e.summary);
      } else if (e.kind == "agent") {
        agent.push_back(MaskUrlCredentials(e.summary));
      } else if (e.kind == "console" && e.fields.count("text") != 0) {
        console += MaskUrlCredentials(e.fields.at("text"));
      }
    }
    // What the console showed (the text report had it live).
    boot["console"] = console;
    boot["status-codes"] = statusCodes;
    boot["pcd"] = pcd;
    boot["agent"] = agent;
    json screen = json::array();
    for (const std::string& line : record.screen)
      screen.push_back(MaskUrlCredentials(line));
    boot["screen"] = screen;
    boot["protocols"] = protocols;
    boot["hii"] = hii;
    boot["armed"] = armed;
    boot["calls"] = calls;
    boot["dialogs"] = dialogs;

    json variables = json::array();
    for (const VariableChange& c : record.variableChanges) {
      switch (c.kind) {
        case VariableChange::Kind::Created:
          variables.push_back(VariableJson(run.machine(), c.after, "created"));
          break;
        case VariableChange::Kind::Changed: {
          json v = VariableJson(run.machine(), c.after, "changed");
          v["was"] = VariableView(c.before);
          variables.push_back(v);
          break;
        }
        case VariableChange::Kind::Deleted:
          variables.push_back(VariableJson(run.machine(), c.before, "deleted"));
          break;
      }
    }
    boot["variables"] = variables;
    json faults = json::array();
    for (const std::string& fault : o.faults)
      faults.push_back(MaskUrlCredentials(fault));
    boot["faults"] = faults;
    anyFault = anyFault || !o.faults.empty();
    boot["pool-balance"] = o.poolBalance;
    boot["open-events"] = o.openEvents;
    boot["opened-protocols"] = o.openedProtocols;
    boots.push_back(boot);
  }
  report["boots"] = boots;
  report["expectations"] = {{"checked", scenario.expect.present}, {"failures", expectationFailures}};
  report["result"] = expectationFailures.empty() && !anyFault ? "ok" : "failed";
  return report;
}

std::string RenderBootReport(const nlohmann::json& r) {
  std::ostringstream out;
  const std::string name = r["scenario"].value("name", "");
  out << "== zkemu report: " << r["scenario"].value("file", "") << (name.empty() ? "" : " (" + name + ")") << "\n";
  for (const json& b : r["boots"]) {
    out << "\nBoot " << b["boot"].get<uint32_t>() << ": ";
    const std::string ended = b["ended"];
    if (ended == "reset") {
      out << b["reset"]["type"].get<std::string>() << " reset, status " << b["reset"]["status"].get<std::string>();
    } else if (ended == "stopped") {
      out << "stopped by the emulator (" << b.value("reason", "") << ")";
    } else {
      out << "ran to the end of the boot phases, no reset";
    }
    out << " [reached " << b["reached"].get<std::string>() << "]\n";
    out << "  drivers:\n";
    if (b["drivers"].empty())
      out << "    (none loaded)\n";
    for (const json& d : b["drivers"]) {
      if (d.value("returned", true)) {
        out << "    " << d["name"].get<std::string>() << ": entry returned " << d["status"].get<std::string>() << "\n";
      } else {
        out << "    " << d["name"].get<std::string>() << ": entry did not return (the boot ended in it)\n";
      }
    }
    out << "  status codes:" << (b["status-codes"].empty() ? " none\n" : "\n");
    for (const json& s : b["status-codes"])
      out << "    " << s["summary"].get<std::string>() << "\n";
    if (b.contains("pcd") && !b["pcd"].empty()) {
      out << "  platform settings (PCD) set:\n";
      for (const json& p : b["pcd"])
        out << "    " << p.get<std::string>() << "\n";
    }
    if (b.contains("agent") && !b["agent"].empty()) {
      out << "  recovery agent:\n";
      for (const json& a : b["agent"])
        out << "    " << a.get<std::string>() << "\n";
    }
    out << "  variables created or changed:" << (b["variables"].empty() ? " none\n" : "\n");
    for (const json& v : b["variables"]) {
      out << "    " << v["change"].get<std::string>() << " " << v["name"].get<std::string>() << " {"
          << v["guid"].get<std::string>() << "}"
          << (v.contains("guid-name") ? " (" + v["guid-name"].get<std::string>() + ")" : "") << " "
          << v["attributes"].get<std::string>() << ", " << v["size"].get<size_t>()
          << " bytes: " << v["view"].get<std::string>();
      if (v.contains("was"))
        out << " (was " << v["was"].get<std::string>() << ")";
      out << "\n";
      if (v.contains("decoded")) {
        // The decoder's own lines, under its header line.
        std::istringstream lines(RenderVariables({{"variables", json::array({v["decoded"]})}}));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
          out << "    " << line << "\n";
      }
    }
    out << "  protocols installed by drivers:" << (b["protocols"].empty() ? " none\n" : "\n");
    for (const json& p : b["protocols"]) {
      out << "    " << p["protocol"].get<std::string>() << " on " << p["handle"].get<std::string>() << "\n";
    }
    if (b.contains("hii")) {
      out << "  HII package lists registered by drivers:" << (b["hii"].empty() ? " none\n" : "\n");
      for (const json& h : b["hii"]) {
        const std::string languages = h["languages"].get<std::string>();
        out << "    " << h["driver"].get<std::string>() << ": " << h["guid"].get<std::string>() << ", "
            << h["packages"].get<std::string>() << " packages (" << h["formSets"].get<std::string>()
            << " form sets; languages " << (languages.empty() ? "none" : languages) << ")\n";
      }
    }
    if (b.contains("armed")) {
      out << "  events armed by drivers:" << (b["armed"].empty() ? " none\n" : "\n");
      for (const json& a : b["armed"])
        out << "    " << a.get<std::string>() << "\n";
    }
    if (b.contains("calls")) {
      out << "  vendor service calls:" << (b["calls"].empty() ? " none\n" : "\n");
      for (const json& c : b["calls"])
        out << "    " << c["service"].get<std::string>() << ": " << c["summary"].get<std::string>() << "\n";
    }
    if (b.contains("dialogs") && !b["dialogs"].empty()) {
      out << "  dialogs shown:\n";
      for (const json& d : b["dialogs"]) {
        std::istringstream lines(d["drawn"].get<std::string>());
        for (std::string line; std::getline(lines, line);)
          out << "    " << line << "\n";
      }
    }
    bool drawn = false;
    for (const json& line : b.value("screen", json::array()))
      drawn = drawn || !line.get<std::string>().empty();
    if (drawn) {
      // The console as the boot left it: what positioned drawing looks like, which the live
      // stream cannot show.
      out << "  screen at the end of the boot:\n";
      for (const json& line : b["screen"])
        out << "    | " << MaskUrlCredentials(line.get<std::string>()) << "\n";
    }
    out << "  faults:" << (b["faults"].empty() ? " none\n" : "\n");
    for (const json& f : b["faults"])
      out << "    " << f.get<std::string>() << "\n";
    out << "  pool balance: " << b["pool-balance"].get<int64_t>() << " bytes held, " << b["open-events"].get<size_t>()
        << " open events\n";
  }
  if (r["expectations"]["checked"].get<bool>()) {
    const json& failures = r["expectations"]["failures"];
    out << "\nexpectations: " << (failures.empty() ? "all met\n" : "NOT met\n");
    for (const json& f : failures)
      out << "  " << f.get<std::string>() << "\n";
  }
  out << "\nresult: " << r["result"].get<std::string>() << "\n";
  return out.str();
}

}  // namespace zkemu
