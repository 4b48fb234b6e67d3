// The subcommands of zkemu. Each lives in its own file in emulator/cli/ and registers itself:
//
//   namespace zkemu {
//   static int RunStrings(const std::vector<std::string>& args, CommandIo& io) { ... return 0; }
//   ZKEMU_REGISTER_COMMAND("strings", "show the string packages of a driver",
//                          "zkemu strings [--language LANG] PACKAGE", RunStrings,
//                          "  --language LANG   ...\n");  // optional: what zkemu help COMMAND adds
//   }
//
// main() looks the first argument up here; nothing else needs editing. Exit codes: 0 success,
// 1 the command ran and found a problem (a failed expectation, a fault), 2 bad usage or input.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace zkemu {

class SecretRedactor;

struct CommandIo {
  std::ostream& out;
  std::ostream& err;
  std::string executable;  // argv[0] resolved, for finding files next to the command.
  // What RunZkemu redacts from out and err: a command adds the secrets it learns of (the
  // scenario's, a state directory's) before it prints anything that could hold them.
  SecretRedactor* secrets = nullptr;
};

using CommandMain = int (*)(const std::vector<std::string>& args, CommandIo& io);

struct Command {
  std::string name;
  std::string summary;
  std::string usage;
  CommandMain run;
  std::string help;  // The options and what is written where, for zkemu help COMMAND.
};

std::map<std::string, Command>& Commands();

struct CommandRegistrar {
  CommandRegistrar(const char* name, const char* summary, const char* usage, CommandMain run, const char* help = "") {
    Commands()[name] = Command{name, summary, usage, run, help};
  }
};

#define ZKEMU_REGISTER_COMMAND(name, summary, usage, function, ...) \
  static ::zkemu::CommandRegistrar zkemuCommand_##function(name, summary, usage, function __VA_OPT__(, ) __VA_ARGS__)

// The driver modules next to the command (build/<dir>/drivers), or empty when they are not there.
std::string DriverDirectoryNextTo(const std::string& executable);

// Runs argv as the zkemu command line (what main() does), for tests as well.
int RunZkemu(const std::vector<std::string>& argv, CommandIo& io);

}  // namespace zkemu
