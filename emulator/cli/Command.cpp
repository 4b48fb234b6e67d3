#include "emulator/cli/Command.h"

#include <ostream>

namespace zkemu {

std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> commands;
  return commands;
}

namespace {

void Usage(std::ostream& out) {
  out << "usage: zkemu COMMAND [ARGS...]\n\ncommands:\n";
  for (const auto& [name, command] : Commands()) {
    out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << command.summary << "\n";
  }
  out << "\n'zkemu help COMMAND' shows how to call a command.\n";
}

}  // namespace

int RunZkemu(const std::vector<std::string>& argv, CommandIo& io) {
  if (argv.size() < 2) {
    Usage(io.err);
    return 2;
  }
  const std::string& name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") {
    if (argv.size() > 2) {
      auto it = Commands().find(argv[2]);
      if (it == Commands().end()) {
        io.err << "zkemu: no command '" << argv[2] << "'\n";
        return 2;
      }
      io.out << "usage: " << it->second.usage << "\n" << it->second.summary << "\n";
      return 0;
    }
    Usage(io.out);
    return 0;
  }
  auto it = Commands().find(name);
  if (it == Commands().end()) {
    io.err << "zkemu: no command '" << name << "'\n";
    Usage(io.err);
    return 2;
  }
  return it->second.run(std::vector<std::string>(argv.begin() + 2, argv.end()), io);
}

}  // namespace zkemu
