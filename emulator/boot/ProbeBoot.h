// A machine with every built-in service (and any other a caller names), booted with one probe
// module (emulator/probes/): how the commands and the benchmarks run driver library code that
// calls services. The module is loaded fresh into this machine, so no driver state outlives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "emulator/machine/EmulatedMachine.h"

namespace zkemu {

class ProbeBoot {
 public:
  // The machine has every built-in service and the services named (registry names, default
  // settings), such as the crypto or the download service a probe's code calls.
  explicit ProbeBoot(const std::vector<std::string>& services = {});
  ~ProbeBoot();
  ProbeBoot(const ProbeBoot&) = delete;
  ProbeBoot& operator=(const ProbeBoot&) = delete;

  EmulatedMachine& machine() { return machine_; }

  // Why the module (a name looked up in DriverDirectory(), or a path) cannot be booted, or
  // empty when it is there.
  static std::string MissingModule(const std::string& module);
  // Boots with the module and returns the interface of the protocol it installed; null, with
  // *error saying why, when it did not start or installed none. Once per ProbeBoot: the boot's
  // services keep running for the protocol's calls until the ProbeBoot is destroyed.
  void* Start(const std::string& module, const EFI_GUID& protocol, std::string* error);

 private:
  EmulatedMachine machine_;
  std::vector<std::unique_ptr<Service>> services_;
  std::string unknownService_;  // a named service the registry does not have
};

}  // namespace zkemu
