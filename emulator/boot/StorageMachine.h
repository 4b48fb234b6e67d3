// A bare emulated machine with the storage services installed for one boot and the recovery
// library's globals pointed at it: what the ramdisk and manifest commands and the benchmarks
// run the driver's media and parser code on.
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
