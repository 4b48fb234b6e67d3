/*
 * Keeps the table of subcommands and runs the one named on the command line. Registrars fill the
 * table; RunZkemu answers help requests from it, or calls the command's function with output
 * streams that redact secrets. The function's return value becomes the exit code, and an exception
 * becomes an error line and code 2.
 */
#include "emulator/cli/Command.h"

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "emulator/core/SecretRedactor.h"

namespace zkemu {

// The map is built on the first call, so registrars in other source files can add to it during
// static initialisation, whatever order those files are initialised in.
std::map<std::string, Command>& Commands() {
  static std::map<std::string, Command> commands;
  return commands;
}

std::string DriverDirectoryNextTo(const std::string& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The link names the running binary even when it was started through PATH; the given path is
  // used only if the link cannot be read.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    self = fs::absolute(executable, ec);
  }
  const fs::path dir = self.parent_path() / "drivers";
  return fs::is_directory(dir, ec) ? dir.string() : std::string();
}

namespace {

void Line(std::ostream& out, const std::string& name, const std::string& summary) {
  // Pads names to a column of 10: "boot" gets 6 spaces, and a name of 10 or more characters still
  // gets one.
  out << "  " << name << std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') << summary << "\n";
}

void Usage(std::ostream& out) {
  out << "usage: zkemu COMMAND [ARGS...]\n\ncommands:\n";
  bool helpListed = false;  // In its place in the alphabet.
  for (const auto& [name, command] : Commands()) {
    if (!helpListed && name > "help") {
      Line(out, "help", "list the commands, or show how to call one");
      helpListed = true;
    }
    Line(out, name, command.summary);
  }
  if (!helpListed)
    Line(out, "help", "list the commands, or show how to call one");
  out << "\n'zkemu help COMMAND' (or 'zkemu COMMAND --help') shows how to call a command.\n"
      << "exit codes: 0 all well, 1 an expectation failed or a fault occurred, 2 bad usage or broken input\n";
}

void CommandHelp(std::ostream& out, const Command& command) {
  out << "usage: " << command.usage << "\n" << command.summary << "\n";
  if (!command.help.empty())
    out << "\n" << command.help;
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
      CommandHelp(io.out, it->second);
      return 0;
    }
    Usage(io.out);
    return 0;
  }
  auto it = Commands().find(name);
  if (it == Commands().end()) {
    io.err << "zkemu: no command '" << name << "' (zkemu help lists them)\n";
    return 2;
  }
  // Only the first argument after the command is checked here; a later --help reaches the command
  // itself.
  if (argv.size() > 2 && (argv[2] == "--help" || argv[2] == "-h")) {
    CommandHelp(io.out, it->second);
    return 0;
  }
  // Every command's output passes one filter: the last line of defence against a secret that
  // slipped past the redaction where it was recorded.
  SecretRedactor secrets;
  RedactingStream out(io.out, secrets);
  RedactingStream err(io.err, secrets);
  // Both streams and the command share this one redactor, so a secret added through the pointer
  // applies to both outputs.
  CommandIo redacted{out, err, io.executable, &secrets};
  int code = 2;
  try {
    // Drops the program and command names: "zkemu boot a.yaml --json" passes "a.yaml" and
    // "--json".
    code = it->second.run(std::vector<std::string>(argv.begin() + 2, argv.end()), redacted);
  } catch (const std::exception& e) {
    // Whatever a command did not foresee (a file system or encoding error) is still one line.
    out.flush();
    err << "zkemu " << name << ": " << e.what() << "\n";
    code = 2;
  }
  // Reached after a normal return and after an exception alike, so both streams are finished
  // before the code is returned.
  out.Finish();
  err.Finish();
  return code;
}

}  // namespace zkemu
