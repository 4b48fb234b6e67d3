// zkemu: the emulated machine's command. Subcommands register themselves (emulator/cli/Command.h).
#include <iostream>
#include <string>
#include <vector>

#include "emulator/cli/Command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zkemu::CommandIo io{std::cout, std::cerr, argc > 0 ? argv[0] : "zkemu"};
  const int code = zkemu::RunZkemu(args, io);
  std::cout.flush();
  return code;
}
