// What every fuzz target checks after an input besides the sanitizers: the emulated machine saw
// no fault (double free, wrong TPL, closed event...) and the pool is back where it was.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "emulator/boot/StorageMachine.h"
#include "emulator/machine/EmulatedMachine.h"

namespace zkfuzz {

// Ends the run as a crash when an invariant the target checks does not hold.
inline void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class MachineCheck {
 public:
  explicit MachineCheck(zkemu::EmulatedMachine& machine) : machine_(machine), pool_(machine.PoolBalance()) {}
  MachineCheck(const MachineCheck&) = delete;
  MachineCheck& operator=(const MachineCheck&) = delete;
  ~MachineCheck() {
    if (!machine_.Faults().empty()) {
      std::fprintf(stderr, "emulator fault: %s\n", machine_.Faults().front().c_str());
      std::abort();
    }
    if (machine_.PoolBalance() != pool_) {
      std::fprintf(stderr, "pool held after the input: %lld bytes\n",
                   static_cast<long long>(machine_.PoolBalance() - pool_));
      std::abort();
    }
    // The trace would otherwise grow with every input.
    machine_.trace().Clear();
  }

 private:
  zkemu::EmulatedMachine& machine_;
  int64_t pool_;
};

// A storage machine for the whole run with one stand-in protocol of the target installed, for
// targets whose driver code finds a service by its GUID.
inline zkemu::StorageMachine* StorageWith(const EFI_GUID& protocol, void* interface) {
  auto* storage = new zkemu::StorageMachine();
  EFI_HANDLE handle = nullptr;
  if (storage->machine().InstallProtocol(&handle, protocol, interface) != EFI_SUCCESS) {
    std::abort();
  }
  return storage;
}

}  // namespace zkfuzz
