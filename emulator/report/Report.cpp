/*
 * Gathers the sections that other source files register during static initialisation and turns one
 * boot's facts into a BootReport, then a whole run into JSON or text. MakeBootReport runs each
 * section's build once and keeps the data beside a pointer to its section. Both renderings read
 * that stored data, so neither goes back to the trace. All sections must be registered before the
 * first report is made, because a later insertion into the vector can move them and break the kept
 * pointers.
 */
#include "emulator/report/Report.h"

#include <algorithm>
#include <sstream>

namespace zkemu {
namespace {

// A local static is built on first use, so a registration from another file's static initialiser
// finds a live vector whatever order the files initialise in.
std::vector<BootSection>& Registry() {
  static std::vector<BootSection> sections;
  return sections;
}

}  // namespace

std::vector<const TraceEvent*> BootFacts::OfKind(TraceKind kind) const {
  std::vector<const TraceEvent*> out;
  for (const TraceEvent* e : events) {
    if (e->kind == kind)
      out.push_back(e);
  }
  return out;
}

// With no Driver event, first equals end and the result is empty rather than the whole boot.
std::vector<const TraceEvent*> BootFacts::SinceDriversStarted() const {
  auto first =
      std::find_if(events.begin(), events.end(), [](const TraceEvent* e) { return e->kind == TraceKind::Driver; });
  return {first, events.end()};
}

// An absent field and an empty one look the same here; a caller that must tell them apart looks in
// event.fields itself.
std::string Field(const TraceEvent& event, const char* key) {
  auto it = event.fields.find(key);
  return it != event.fields.end() ? it->second : std::string();
}

void ReportText::Heading(const std::string& title, bool empty) { out_ += "  " + title + (empty ? ": none\n" : ":\n"); }

void ReportText::Item(const std::string& text) {
  // getline yields nothing from an empty text, so without this branch a blank screen row would
  // vanish from the output.
  if (text.empty()) {
    out_ += "    \n";
    items_.emplace_back();
    return;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    out_ += "    " + line + "\n";
    // Kept without the indent, because the summary part of Report::Text joins these lines itself.
    items_.push_back(line);
  }
}

void ReportText::Line(const std::string& text) { out_ += text + "\n"; }

void RegisterBootSection(const BootSection& section) {
  std::vector<BootSection>& sections = Registry();
  // upper_bound inserts after equal orders, so sections sharing an order stay in registration
  // order; 200 added to {100, 300} lands between them.
  sections.insert(std::upper_bound(sections.begin(), sections.end(), section,
                                   [](const BootSection& a, const BootSection& b) { return a.order < b.order; }),
                  section);
}

const std::vector<BootSection>& BootSections() { return Registry(); }

BootReport MakeBootReport(const BootFacts& boot) {
  BootReport report;
  report.boot = boot.outcome.boot;
  for (const BootSection& section : BootSections())
    report.sections.emplace_back(&section, section.build(boot));
  report.faults = boot.outcome.faults;
  report.poolBalance = boot.outcome.poolBalance;
  report.openEvents = boot.outcome.openEvents;
  report.openedProtocols = boot.outcome.openedProtocols;
  return report;
}

// The pool balance, open events and opened protocols are reported but do not decide the result. A
// run with no boots passes if no expectation failed.
bool Report::Ok() const {
  return expectationFailures.empty() &&
         std::all_of(boots.begin(), boots.end(), [](const BootReport& b) { return b.faults.empty(); });
}

nlohmann::json Report::Json() const {
  nlohmann::json out;
  out["scenario"] = {{"file", scenarioFile}, {"name", scenarioName}};
  nlohmann::json boots = nlohmann::json::array();
  for (const BootReport& b : this->boots) {
    nlohmann::json boot = {{"boot", b.boot}, {"reached", b.reached}, {"ended", b.ended}};
    if (b.ended == "reset")
      boot["reset"] = {{"type", b.resetType}, {"status", b.resetStatus}};
    if (!b.reason.empty())
      boot["reason"] = b.reason;
    // Section keys share this object with the header and audit members, so a key such as "faults"
    // would be overwritten below and one such as "ended" would replace the header's value.
    for (const auto& [section, data] : b.sections)
      boot[section->key] = data;
    boot["faults"] = b.faults;
    boot["pool-balance"] = b.poolBalance;
    boot["open-events"] = b.openEvents;
    boot["opened-protocols"] = b.openedProtocols;
    boots.push_back(std::move(boot));
  }
  out["boots"] = std::move(boots);
  for (const RunSection& section : run)
    out[section.key] = section.data;
  out["expectations"] = {{"checked", expectationsChecked}, {"failures", expectationFailures}};
  out["result"] = Ok() ? "ok" : "failed";
  return out;
}

std::string Report::Text() const {
  ReportText out;
  out.Line("== zkemu report: " + scenarioFile + (scenarioName.empty() ? "" : " (" + scenarioName + ")"));
  for (const BootReport& b : boots) {
    std::string header = "\nBoot " + std::to_string(b.boot) + ": ";
    if (b.ended == "reset") {
      header += b.resetType + " reset, status " + b.resetStatus;
    } else if (b.ended == "stopped") {
      header += "stopped by the emulator (" + b.reason + ")";
    } else {
      header += "ran to the end of the boot phases, no reset";
    }
    out.Line(header + " [reached " + b.reached + "]");
    for (const auto& [section, data] : b.sections) {
      // Skips JSON-only sections, and those with a summary title, which come after the last boot.
      if (section->text != nullptr && section->summaryTitle == nullptr)
        section->text(data, out);
    }
    out.Heading("faults", b.faults.empty());
    for (const std::string& fault : b.faults)
      out.Item(fault);
    out.Line("  pool balance: " + std::to_string(b.poolBalance) + " bytes held, " + std::to_string(b.openEvents) +
             " open events");
  }
  // Goes through the registry rather than one boot's data, so a summary title is printed with
  // "none" even when no boot has items.
  for (const BootSection& section : BootSections()) {
    if (section.text == nullptr || section.summaryTitle == nullptr)
      continue;
    std::string lines;
    for (const BootReport& b : boots) {
      // Matches by address, which works because MakeBootReport stored pointers into this same
      // registry.
      auto it = std::find_if(b.sections.begin(), b.sections.end(),
                             [&](const auto& s) { return s.first == &section; });
      // A scratch text per boot: only its items are used, so a heading the section writes is
      // dropped. Items "a" and "b" of boot 2 become "  boot 2: a; b".
      ReportText items;
      if (it != b.sections.end())
        section.text(it->second, items);
      std::string joined;
      for (const std::string& item : items.Items())
        joined += (joined.empty() ? "" : "; ") + item;
      if (!joined.empty())
        lines += "  boot " + std::to_string(b.boot) + ": " + joined + "\n";
    }
    // Line adds a newline of its own, so the last one is cut; the empty case is taken first, which
    // keeps size() - 1 from wrapping.
    out.Line(std::string("\n") + section.summaryTitle + (lines.empty() ? ": none" : ":\n" + lines.substr(0, lines.size() - 1)));
  }
  for (const RunSection& section : run) {
    out.Line("");
    section.text(section.data, out);
  }
  if (expectationsChecked) {
    out.Line(std::string("\nexpectations: ") + (expectationFailures.empty() ? "all met" : "NOT met"));
    for (const std::string& failure : expectationFailures)
      out.Line("  " + failure);
  }
  out.Line(std::string("\nresult: ") + (Ok() ? "ok" : "failed"));
  return out.str();
}

}  // namespace zkemu
