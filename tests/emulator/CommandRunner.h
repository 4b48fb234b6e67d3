// Runs a zkemu command line as main() does and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "emulator/cli/Command.h"

namespace zkemu {

inline int RunCommand(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr) {
  std::ostringstream o, e;
  CommandIo io{o, e, "zkemu"};
  const int rc = RunZkemu(argv, io);
  *out = o.str();
  if (err != nullptr) {
    *err = e.str();
  }
  return rc;
}

}  // namespace zkemu
