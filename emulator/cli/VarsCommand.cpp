// zkemu vars --state DIR [--json]
//
// Lists the non-volatile variables an emulated machine left in a state directory (written by
// zkemu boot --state DIR), decoded: load options, boot orders, the maker's boot records, the
// recovery status and information log; everything else as hex, secrets redacted.
#include <filesystem>
#include <iostream>

#include "emulator/cli/Command.h"
#include "emulator/core/SecretRedactor.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/vars/VariableDecoder.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu vars --state DIR [--json]";

int RunVarsCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string stateDir;
  bool asJson = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      asJson = true;
    } else if (a == "--state") {
      if (i + 1 >= args.size()) {
        io.err << "zkemu vars: --state needs a value (zkemu help vars)\n";
        return 2;
      }
      stateDir = args[++i];
    } else {
      io.err << "zkemu vars: unexpected " << a << " (zkemu help vars)\n";
      return 2;
    }
  }
  if (stateDir.empty()) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }
  const std::string file = stateDir + "/variables.json";
  if (!std::filesystem::exists(file)) {
    io.err << "zkemu vars: no variable store in " << stateDir << "\n";
    return 2;
  }
  MemoryVariableStore store;
  std::string error;
  if (!store.LoadNonVolatile(file, &error)) {
    io.err << "zkemu vars: " << error << "\n";
    return 2;
  }
  if (io.secrets != nullptr) {
    io.secrets->AddSecretVariables(store.All());
  }
  const nlohmann::json decoded = DecodeVariables(store.All());
  if (asJson) {
    io.out << decoded.dump(2) << "\n";
  } else {
    io.out << RenderVariables(decoded);
  }
  return 0;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("vars", "decode the variables a machine left in a state directory", kUsage, RunVarsCommand,
                       "Reads DIR/variables.json, written by zkemu boot --state DIR, and decodes each\n"
                       "non-volatile variable: Boot#### as load options, BootOrder, BootNext and\n"
                       "BootCurrent, the maker's boot-order records, OsRecoveryStatus with its error name,\n"
                       "the information log; everything else as text or hex. Secrets are redacted.\n"
                       "\n"
                       "  --state DIR  the state directory\n"
                       "  --json       the decoded variables as JSON\n");

}  // namespace zkemu
