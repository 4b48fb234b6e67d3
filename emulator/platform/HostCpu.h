// The processor of the emulated machine as the host build of the drivers sees it: port I/O
// (routed to the machine's I/O port bus), a time-stamp counter that follows the virtual clock,
// CPUID and MSRs with configurable values, and the interrupt flag.
//
// Settings (scenario key cpu:):
//   tsc-hz: 2400000000           time-stamp counter frequency
//   cpuid-1: {eax, ebx, ecx, edx} values of CPUID leaf 1
//   microcode-revision: 0xF0     what MSR 0x8B reports in its upper half after CPUID leaf 1
//   msrs: {0x1A0: 0x850089}      other MSRs (0x8B too: its value before CPUID leaf 1); reading any
//                                MSR not listed is a fault (#GP)
#pragma once

#include <cstdint>
#include <map>

#include "emulator/core/Service.h"
#include "platform/host/HostCpuProtocol.h"

namespace zkemu {

class HostCpuService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x5550434B5A484B5AULL;
  static constexpr uint32_t kMicrocodeMsr = 0x8B;

  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;
  ~HostCpuService() override;

  // The CPU of the machine now running (null between boots).
  static HostCpuService* Active();
  bool InterruptsEnabled() const { return interruptsEnabled_; }
  uint64_t TscHz() const { return tscHz_; }
  ZK_HOST_CPU_PROTOCOL* Protocol() { return &block_.table; }

  uint32_t IoRead(uint16_t port, uint8_t width);
  void IoWrite(uint16_t port, uint8_t width, uint32_t value);
  uint64_t ReadTsc();
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  bool SetInterruptState(bool enabled);

 private:
  Machine* machine_ = nullptr;
  InterfaceBlock<HostCpuService, ZK_HOST_CPU_PROTOCOL> block_{};
  uint64_t tscHz_ = 2'400'000'000ULL;
  uint32_t cpuid1_[4] = {0x000906EA, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF};
  uint64_t microcode_ = 0xF0;
  std::map<uint32_t, uint64_t> configuredMsrs_;
  std::map<uint32_t, uint64_t> msrs_;  // This boot's values.
  bool interruptsEnabled_ = true;
};

// Virtual time spent by one access to a slow device register; while interrupts are disabled it
// passes without firing timers, as a real CPU with IF clear takes no timer interrupt.
void SpendDeviceTime(Machine& machine, uint64_t us);

}  // namespace zkemu
