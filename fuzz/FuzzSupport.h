// What every fuzz target checks after an input besides the sanitizers: the emulated machine saw
// no fault (double free, wrong TPL, closed event...) and the pool is back where it was. Targets
// that run driver code calling services boot the fuzz probe module into a machine once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "emulator/boot/ProbeBoot.h"
#include "emulator/machine/EmulatedMachine.h"
#include "fuzz/probes/RecoveryFuzzProbe.h"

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

// The machine's configuration table of that GUID, or null; a target that puts its own in place
// for an input gives this one back afterwards.
inline void* ConfigurationTable(zkemu::EmulatedMachine& machine, const EFI_GUID& guid) {
  const EFI_SYSTEM_TABLE* st = machine.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) == 0) {
      return st->ConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

// The machine booted with the fuzz probe, once for the whole run: libFuzzer keeps the coverage
// counters of a module from its load on, so the module must never be unloaded while it runs.
struct FuzzProbe {
  zkemu::ProbeBoot boot;
  const RecoveryFuzzProbeProtocol* api = nullptr;

  zkemu::EmulatedMachine& machine() { return boot.machine(); }
  EFI_BOOT_SERVICES* bs() { return boot.machine().SystemTable()->BootServices; }
};

inline FuzzProbe& Probe() {
  static FuzzProbe* probe = [] {
    auto* booted = new FuzzProbe();
    std::string error;
    booted->api = static_cast<const RecoveryFuzzProbeProtocol*>(
        booted->boot.Start("RecoveryFuzzProbe", gRecoveryFuzzProbeProtocolGuid, &error));
    if (booted->api == nullptr) {
      std::fprintf(stderr, "fuzz probe: %s\n", error.c_str());
      std::abort();
    }
    booted->machine().trace().Clear();
    return booted;
  }();
  return *probe;
}

// Pool that a probe slot returned, given back through the probe.
struct ProbeFree {
  void operator()(void* buffer) const { Probe().api->FreePool(buffer); }
};
template <typename T>
using ProbePtr = std::unique_ptr<T, ProbeFree>;

// Installs a target's stand-in for a protocol the driver code finds by its GUID, in the probe's
// machine before the first call; the machine must have no other instance the code could find.
inline FuzzProbe& ProbeWith(const EFI_GUID& protocol, void* interface) {
  static FuzzProbe* probe = [&] {
    FuzzProbe& booted = Probe();
    EFI_HANDLE handle = nullptr;
    void* found = nullptr;
    if (booted.machine().InstallProtocol(&handle, protocol, interface) != EFI_SUCCESS ||
        booted.bs()->LocateProtocol(&protocol, nullptr, &found) != EFI_SUCCESS ||
        found != interface) {
      std::fprintf(stderr, "fuzz probe: the stand-in protocol is not the one the machine hands out\n");
      std::abort();
    }
    return &booted;
  }();
  return *probe;
}

}  // namespace zkfuzz
