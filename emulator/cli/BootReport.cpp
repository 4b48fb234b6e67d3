/*
 * Turns the finished boots of a scenario run into one report. Each boot's outcome, screen and
 * variable changes are joined with its own trace events and handed to MakeBootReport, after which
 * the phase reached and the way it ended are filled in.
 */
#include "emulator/cli/BootReport.h"

#include "emulator/core/StatusText.h"

namespace zkemu {
namespace {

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

}  // namespace

Report BuildBootReport(ScenarioMachine& run, const std::vector<std::string>& expectationFailures) {
  const Scenario& scenario = run.scenario();
  Report report;
  report.scenarioFile = scenario.file;
  report.scenarioName = scenario.name;
  for (const BootRecord& record : run.Boots()) {
    const BootOutcome& o = record.outcome;
    BootFacts facts{run.machine(), run.machine().trace(), o, {}, record.variableChanges, record.screen};
    // The trace holds the events of the whole run, so they are picked by boot number; facts keeps
    // pointers to them, not copies.
    for (const TraceEvent& e : run.machine().trace().Events()) {
      if (e.boot == o.boot)
        facts.events.push_back(&e);
    }
    BootReport boot = MakeBootReport(facts);
    boot.reached = PhaseName(o.reachedPhase);
    // A reset takes precedence over stopped, and only a reset has a type to dereference below.
    boot.ended = o.Reset() ? "reset" : o.stopped ? "stopped" : "done";
    if (o.Reset()) {
      boot.resetType = ResetTypeName(*o.resetType);
      boot.resetStatus = StatusText(o.resetStatus);
    }
    boot.reason = o.endReason;
    report.boots.push_back(std::move(boot));
  }
  report.expectationsChecked = scenario.expect.present;
  report.expectationFailures = expectationFailures;
  return report;
}

}  // namespace zkemu
