// A benchmark's probe module booted into its machine: the driver code it measures, loaded fresh.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "emulator/boot/ProbeBoot.h"

namespace zkbench {

// The probe's protocol, or null with the benchmark skipped for the reason the probe did not start.
template <typename Protocol>
Protocol* StartProbeOrSkip(benchmark::State& state, zkemu::ProbeBoot& boot, const char* module,
                           const EFI_GUID& protocol) {
  std::string error;
  auto* probe = static_cast<Protocol*>(boot.Start(module, protocol, &error));
  if (probe == nullptr) {
    state.SkipWithError(error.c_str());
  }
  return probe;
}

}  // namespace zkbench
