// zkemu check SCENARIO...: checks scenario files without booting them, as zkemu boot would
// read them (every key, every service's settings). For authors and for CI over samples.
#include <ostream>

#include "emulator/cli/Command.h"
#include "emulator/platform/BuiltInServices.h"
#include "emulator/scenario/Scenario.h"

namespace zkemu {
namespace {

int RunCheckCommand(const std::vector<std::string>& args, CommandIo& io) {
  if (args.empty()) {
    io.err << "usage: zkemu check SCENARIO...\n";
    return 2;
  }
  int code = 0;
  for (const std::string& path : args) {
    try {
      const Scenario s = LoadScenarioFile(path);
      std::string vendor;
      for (const auto& [name, settings] : s.services) {
        if (FindBuiltInService(name) == nullptr)
          vendor += (vendor.empty() ? "" : ", ") + name;
      }
      io.out << path << ": ok (" << s.variables.size() << " variables, " << s.boots << " boot(s) at most"
             << (vendor.empty() ? "" : ", services: " + vendor) << (s.expect.present ? ", with expectations" : "")
             << ")\n";
    } catch (const ScenarioError& e) {
      io.err << e.what() << "\n";
      code = 2;
    }
  }
  return code;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("check", "check scenario files without booting them", "zkemu check SCENARIO...", RunCheckCommand,
                       "Reads each scenario as zkemu boot would (every key, every service's settings) and\n"
                       "prints FILE: ok (...) or one line FILE:LINE: what is wrong. Exit code 2 when any\n"
                       "file is broken.\n");

}  // namespace zkemu
