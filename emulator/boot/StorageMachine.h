// A bare emulated machine with the storage services installed for one boot and the recovery
// library's globals pointed at it: what zkemu image's path rules and the fuzz targets still run
// the driver's code on (the other commands and the benchmarks boot probe modules, ProbeBoot.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/Service.h"

namespace zkemu {

class StorageMachine {
 public:
  StorageMachine();
  ~StorageMachine();
  EmulatedMachine& machine() { return machine_; }

 private:
  EmulatedMachine machine_;
  std::vector<std::unique_ptr<Service>> parts_;
};

}  // namespace zkemu
