// The report of a zkemu boot run: one model, two renderings (Json() for --json, Text() for the
// terminal), so that both always say the same.
//
// Each part of a boot's report is a section. A section makes its data once, from the boot's
// trace events and what the machine held at the boot's end (BootFacts), and says how that same
// data reads as text; the JSON rendering is the data as it is, under the section's key in the
// boot's object. Nothing here redacts: every event was redacted as it entered the trace, and so
// were the screen lines, faults and reasons the machine keeps beside it (emulator/core/Trace.h).
//
// A new section (network interface settings, recovery results, ...) is one file in the folder
// of what it reports on, whose target depends on zkemu_report:
//
//   nlohmann::json BuildInterfaces(const BootFacts& boot) {
//     nlohmann::json rows = nlohmann::json::array();
//     for (const TraceEvent* e : boot.OfKind(TraceKind::Network))  // a line in ZKEMU_TRACE_KINDS
//       rows.push_back({{"name", Field(*e, "name")}, {"address", Field(*e, "address")}});
//     return rows;
//   }
//   void InterfacesText(const nlohmann::json& rows, ReportText& out) {
//     out.Heading("network interfaces", rows.empty());
//     for (const nlohmann::json& r : rows)
//       out.Item(r["name"].get<std::string>() + ": " + r["address"].get<std::string>());
//   }
//   ZKEMU_REGISTER_BOOT_SECTION(interfaces, {"interfaces", 650, BuildInterfaces, InterfacesText});
//
// The order places a section among the others in the text of each boot (JSON keys are sorted):
//   100 drivers, 200 status codes, 300 PCD, 400 recovery agent, 500 variables, 600 protocols,
//   700 HII package lists, 800 events armed, 900 vendor calls, 1000 dialogs, 1100 screen; the
//   faults and the pool balance close each boot. A section without text is JSON only (the
//   console: the text showed it live); one with a summary title is written after all boots, a
//   line per boot that has any (CMOS bytes changed).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/core/BootPlan.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Trace.h"
#include "emulator/core/VariableStore.h"

namespace zkemu {

// What a boot's sections are made from.
struct BootFacts {
  const Machine& machine;
  const Trace& trace;  // Its Redact for texts that are not events (variable values).
  const BootOutcome& outcome;
  std::vector<const TraceEvent*> events;  // This boot's, in order.
  const std::vector<VariableChange>& variableChanges;
  const std::vector<std::string>& screen;  // The text console as the boot left it.

  std::vector<const TraceEvent*> OfKind(TraceKind kind) const;
  // The events from the first driver's start on: what the drivers did, not the platform's set-up.
  std::vector<const TraceEvent*> SinceDriversStarted() const;
};

// A field of an event, or "" when it has none.
std::string Field(const TraceEvent& event, const char* key);

// The lines of the text rendering.
class ReportText {
 public:
  // "  TITLE:", or "  TITLE: none" when the section has nothing to show.
  void Heading(const std::string& title, bool empty);
  // A line under the heading; text of several lines gives one item line each.
  void Item(const std::string& text);
  // A line as it is, for the report's own parts.
  void Line(const std::string& text);
  const std::vector<std::string>& Items() const { return items_; }
  std::string str() const { return out_; }

 private:
  std::string out_;
  std::vector<std::string> items_;
};

using SectionText = void (*)(const nlohmann::json& data, ReportText& out);

struct BootSection {
  const char* key;                                // The section's member in the boot's JSON.
  int order;                                      // Its place in the text (see above).
  nlohmann::json (*build)(const BootFacts& boot);  // Its data.
  SectionText text = nullptr;                     // Its text, or null: JSON only.
  // Set for a section written after all boots: "TITLE:" then "  boot N: ITEM; ITEM" for each
  // boot with items, or "TITLE: none".
  const char* summaryTitle = nullptr;
};

void RegisterBootSection(const BootSection& section);
// In their order.
const std::vector<BootSection>& BootSections();

#define ZKEMU_REGISTER_BOOT_SECTION(id, ...) \
  static const bool zkemuBootSection_##id = (::zkemu::RegisterBootSection(__VA_ARGS__), true)

struct BootReport {
  uint32_t boot = 0;
  std::string reached;                 // The last boot phase it reached.
  std::string ended;                   // "reset", "stopped" or "done".
  std::string resetType, resetStatus;  // When it ended in a reset.
  std::string reason;                  // Why it ended, when something said.
  std::vector<std::pair<const BootSection*, nlohmann::json>> sections;
  std::vector<std::string> faults;
  int64_t poolBalance = 0;
  size_t openEvents = 0;
  std::vector<std::string> openedProtocols;
};

// Every registered section of one boot, its faults and its audit (the header is the caller's).
BootReport MakeBootReport(const BootFacts& boot);

// A part of the report about the whole run (the state directory zkemu boot kept), written after
// the boots and before the expectations.
struct RunSection {
  std::string key;
  nlohmann::json data;
  SectionText text;
};

struct Report {
  std::string scenarioFile, scenarioName;
  std::vector<BootReport> boots;
  std::vector<RunSection> run;
  bool expectationsChecked = false;
  std::vector<std::string> expectationFailures;

  bool Ok() const;  // No expectation failed and no boot faulted.
  nlohmann::json Json() const;
  std::string Text() const;
};

}  // namespace zkemu
