// zkemu boot SCENARIO [--state DIR] [--json] [--drivers DIR]
//
// Boots the scenario's machine with both drivers (or those the scenario names), shows what the
// drivers put on the console as it happens, and ends with the report. --state keeps the
// non-volatile variables, CMOS and the scenario's disks (as image files) in DIR between
// invocations, so a reset-and-boot-again can be followed one command at a time; --json prints
// the report as JSON on stdout (the screen then goes to stderr).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "emulator/boot/BootRunner.h"
#include "emulator/cli/BootReport.h"
#include "emulator/cli/Command.h"
#include "emulator/cli/LiveScreen.h"
#include "emulator/core/SecretRedactor.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu boot SCENARIO [--state DIR] [--json] [--drivers DIR] [--quiet]";

// What the state directory holds after the boot, for the next command the engineer runs.
nlohmann::json StateJson(const std::string& dir, bool loaded) {
  namespace fs = std::filesystem;
  nlohmann::json files = nlohmann::json::array();
  std::error_code ec;
  for (const char* name : {"variables.json", "cmos.bin"}) {
    if (fs::exists(dir + "/" + name, ec))
      files.push_back(name);
  }
  if (fs::is_directory(dir + "/disks", ec)) {
    std::vector<std::string> disks;
    for (const auto& entry : fs::directory_iterator(dir + "/disks", ec))
      disks.push_back("disks/" + entry.path().filename().string());
    std::sort(disks.begin(), disks.end());
    for (const std::string& d : disks)
      files.push_back(d);
  }
  return {{"dir", dir}, {"loaded", loaded}, {"files", files}};
}

void StateText(const nlohmann::json& state, ReportText& out) {
  const std::string dir = state["dir"].get<std::string>();
  std::string line = "state " + std::string(state["loaded"].get<bool>() ? "loaded from and kept in " : "kept in ") + dir + ":";
  for (const nlohmann::json& f : state["files"])
    line += (&f == &state["files"].front() ? " " : ", ") + f.get<std::string>();
  out.Line(line);
  out.Line("  (zkemu vars --state " + dir + " decodes the variables)");
}

int RunBootCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string scenarioPath, stateDir, driverDir;
  bool asJson = false, quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        io.err << "zkemu boot: " << a << " needs a value (zkemu help boot)\n";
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
      io.err << "zkemu boot: unknown option " << a << " (zkemu help boot)\n";
      return 2;
    } else if (scenarioPath.empty()) {
      scenarioPath = a;
    } else {
      io.err << "zkemu boot: one scenario at a time (zkemu help boot)\n";
      return 2;
    }
  }
  if (scenarioPath.empty()) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Found out before the boot, not when its state cannot be written at the end.
  if (!stateDir.empty() && fs::exists(stateDir, ec) && !fs::is_directory(stateDir, ec)) {
    io.err << "zkemu boot: " << stateDir << " is not a directory\n";
    return 2;
  }
  if (!driverDir.empty() && !fs::is_directory(driverDir, ec)) {
    io.err << "zkemu boot: no driver directory " << driverDir << "\n";
    return 2;
  }

  std::unique_ptr<ScenarioMachine> run;
  try {
    run = std::make_unique<ScenarioMachine>(LoadScenarioFile(scenarioPath));
  } catch (const ScenarioError& e) {
    io.err << e.what() << "\n";
    return 2;
  }
  const bool stateLoaded = !stateDir.empty() && fs::exists(stateDir + "/variables.json", ec);
  if (!stateDir.empty()) {
    std::string error;
    if (!run->LoadState(stateDir, &error)) {
      io.err << "zkemu boot: " << error << "\n";
      return 2;
    }
  }
  if (io.secrets != nullptr) {
    AddScenarioSecrets(run->scenario(), *io.secrets);
    io.secrets->AddSecretVariables(run->machine().variables().All());
  }

  if (driverDir.empty())
    driverDir = DriverDirectoryNextTo(io.executable);
  BootPlan plan;
  if (!driverDir.empty()) {
    std::vector<std::string> names = run->scenario().drivers;
    if (names.empty())
      names = {"RecoveryAgentDxe", "SetupFormsDxe"};
    for (const std::string& n : names) {
      std::string file = n.size() > 3 && n.substr(n.size() - 3) == ".so" ? n : n + ".so";
      const std::string path = driverDir + "/" + file;  // NOLINT(performance-inefficient-string-concatenation)
      if (fs::exists(path, ec) || !run->scenario().drivers.empty()) {
        plan.drivers.push_back(path);
      }
    }
    // Without this the runner would quietly fall back to the drivers of the build.
    if (plan.drivers.empty()) {
      io.err << "zkemu boot: " << driverDir << " holds neither RecoveryAgentDxe.so nor SetupFormsDxe.so\n";
      return 2;
    }
  }
  // A module the scenario names and that is not there would only be a line in a report that
  // still says "ok".
  for (const std::string& module : plan.drivers.empty() ? run->scenario().drivers : plan.drivers) {
    const std::string path = DriverModulePath(module);
    if (!fs::is_regular_file(path, ec)) {
      io.err << "zkemu boot: " << scenarioPath << ": no driver module " << path << "\n";
      return 2;
    }
  }

  // The console as it is drawn: text as the drivers write it, a rule at each clear screen.
  LiveScreen screen(asJson ? io.err : io.out, false);
  run->machine().trace().SetObserver([&](const TraceEvent& e) {
    if (!quiet)
      screen.Show(e);
  });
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
  Report report = BuildBootReport(*run, failures);
  if (!stateDir.empty())
    report.run.push_back({"state", StateJson(stateDir, stateLoaded), StateText});
  if (asJson) {
    io.out << report.Json().dump(2) << "\n";
  } else {
    io.out << "\n" << report.Text();
  }
  return report.Ok() ? 0 : 1;
}

}  // namespace

constexpr const char* kHelp =
    "Boots the scenario's machine again after each reset, at most 'boots' times, showing the\n"
    "screen as the drivers draw it, then reports each boot: how it ended (reset and its type),\n"
    "driver entry statuses, status codes, variables created, changed or deleted with their\n"
    "values, CMOS bytes changed, protocols, events, vendor calls, the screen at its end, faults\n"
    "and pool balance. Secrets are never shown.\n"
    "\n"
    "  --state DIR    load the machine from DIR and leave it there after the boots:\n"
    "                 variables.json (zkemu vars --state DIR decodes it), cmos.bin and\n"
    "                 disks/NAME.img for each scenario disk (sparse raw images for sgdisk,\n"
    "                 fsck.fat or mtools); run again to follow a reset into the next boot\n"
    "  --json         the report as JSON on stdout, the screen on stderr\n"
    "  --drivers DIR  the driver modules (*.so) to load, by default drivers/ next to zkemu\n"
    "  --quiet        no live screen, only the report\n"
    "\n"
    "exit codes: 0 all well, 1 an expectation failed or a fault occurred, 2 bad usage or a\n"
    "broken scenario (one line FILE:LINE: what is wrong)\n";

ZKEMU_REGISTER_COMMAND("boot", "boot the emulated machine of a scenario with both drivers and report", kUsage,
                       RunBootCommand, kHelp);

}  // namespace zkemu
