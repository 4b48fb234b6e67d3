// zkemu boot SCENARIO [--state DIR] [--json] [--drivers DIR]
//
// Boots the scenario's machine with both drivers (or those the scenario names), shows what the
// drivers put on the console as it happens, and ends with the report. --state keeps the
// non-volatile variables and CMOS in DIR between invocations, so a reset-and-boot-again can be
// followed one command at a time; --json prints the report as JSON on stdout (the screen then
// goes to stderr).
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "emulator/cli/BootReport.h"
#include "emulator/cli/Command.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/scenario/ScenarioError.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu boot SCENARIO [--state DIR] [--json] [--drivers DIR] [--quiet]";

// The driver modules next to the command (build/<dir>/drivers), when they are there.
std::string DriversNextTo(const std::string& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    self = fs::absolute(executable, ec);
  const fs::path dir = self.parent_path() / "drivers";
  return fs::is_directory(dir, ec) ? dir.string() : std::string();
}

int RunBootCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string scenarioPath, stateDir, driverDir;
  bool asJson = false, quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        io.err << "zkemu boot: " << a << " needs a value\nusage: " << kUsage << "\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--json") {
      asJson = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--state") {
      if (!value(stateDir))
        return 2;
    } else if (a == "--drivers") {
      if (!value(driverDir))
        return 2;
    } else if (!a.empty() && a[0] == '-') {
      io.err << "zkemu boot: unknown option " << a << "\nusage: " << kUsage << "\n";
      return 2;
    } else if (scenarioPath.empty()) {
      scenarioPath = a;
    } else {
      io.err << "zkemu boot: one scenario at a time\nusage: " << kUsage << "\n";
      return 2;
    }
  }
  if (scenarioPath.empty()) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }

  std::unique_ptr<ScenarioMachine> run;
  try {
    run = std::make_unique<ScenarioMachine>(LoadScenarioFile(scenarioPath));
  } catch (const ScenarioError& e) {
    io.err << e.what() << "\n";
    return 2;
  }
  if (!stateDir.empty()) {
    std::string error;
    if (!run->LoadState(stateDir, &error)) {
      io.err << "zkemu boot: " << error << "\n";
      return 2;
    }
  }

  if (driverDir.empty())
    driverDir = DriversNextTo(io.executable);
  BootPlan plan;
  if (!driverDir.empty()) {
    std::vector<std::string> names = run->scenario().drivers;
    if (names.empty())
      names = {"RecoveryAgentDxe", "SetupFormsDxe"};
    for (const std::string& n : names) {
      std::string file = n.size() > 3 && n.substr(n.size() - 3) == ".so" ? n : n + ".so";
      const std::string path = driverDir + "/" + file;  // NOLINT(performance-inefficient-string-concatenation)
      if (std::filesystem::exists(path) || !run->scenario().drivers.empty()) {
        plan.drivers.push_back(path);
      }
    }
  }

  // The console as it is drawn: text as the drivers write it, a rule at each clear screen.
  std::ostream& screen = asJson ? io.err : io.out;
  if (!quiet) {
    run->machine().trace().SetObserver([&screen](const TraceEvent& e) {
      if (e.kind == "console") {
        if (e.fields.count("clear") != 0) {
          screen << "\n---- screen cleared ----\n";
        } else if (auto it = e.fields.find("text"); it != e.fields.end()) {
          screen << MaskUrlCredentials(it->second);
        }
        screen.flush();
      } else if (e.kind == "boot" || e.kind == "reset") {
        screen << "[" << e.summary << "]\n";
      } else if (e.kind == "dialog") {
        screen << "\n" << e.summary << "\n";  // the display services' framed boxes
        screen.flush();
      }
    });
  }
  try {
    run->RunAll(plan);
  } catch (const std::exception& e) {
    // A stand-in that breaks down is the emulator's fault, not the drivers': say so plainly.
    run->machine().trace().SetObserver(nullptr);
    io.err << "zkemu boot: the emulator failed: " << e.what() << "\n";
    return 1;
  }
  run->machine().trace().SetObserver(nullptr);

  if (!stateDir.empty()) {
    std::string error;
    if (!run->SaveState(stateDir, &error)) {
      io.err << "zkemu boot: " << error << "\n";
      return 2;
    }
  }
  const std::vector<std::string> failures = run->CheckExpectations();
  const nlohmann::json report = BuildBootReport(*run, failures);
  if (asJson) {
    io.out << report.dump(2) << "\n";
  } else {
    io.out << "\n" << RenderBootReport(report);
  }
  return report["result"] == "ok" ? 0 : 1;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("boot", "boot the emulated machine of a scenario with both drivers and report", kUsage,
                       RunBootCommand);

}  // namespace zkemu
