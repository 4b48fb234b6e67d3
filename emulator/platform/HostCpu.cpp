/*
 * Gives drivers a table of plain C functions for port I/O, time stamps, CPUID, MSRs and the
 * interrupt flag, and forwards each call to the service installed last. The table's functions
 * carry no context argument, so they find that service through one global pointer. Install must
 * run before the service's methods are used, since it supplies the machine whose clock, port bus
 * and fault reporting they need. Configured values are kept apart from the boot's working MSRs, so
 * each Install starts from the scenario again.
 */
#include "emulator/platform/HostCpu.h"

#include <cstdio>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// Set by Install and cleared by the destructor. EndBoot leaves it in place.
HostCpuService* gActive = nullptr;

HostCpuService* Cpu() { return gActive; }

// With no CPU installed a read gives all ones, the same value IoRead returns for a bad width.
UINT32 EFIAPI CpuIoRead(UINT16 port, UINT8 width) {
  return Cpu() != nullptr ? Cpu()->IoRead(port, width) : 0xFFFFFFFFu;
}
VOID EFIAPI CpuIoWrite(UINT16 port, UINT8 width, UINT32 value) {
  if (Cpu() != nullptr)
    Cpu()->IoWrite(port, width, value);
}
UINT64 EFIAPI CpuReadTsc() { return Cpu() != nullptr ? Cpu()->ReadTsc() : 0; }
VOID EFIAPI CpuCpuid(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  if (Cpu() != nullptr)
    Cpu()->Cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}
UINT64 EFIAPI CpuReadMsr(UINT32 index) { return Cpu() != nullptr ? Cpu()->ReadMsr(index) : 0; }
VOID EFIAPI CpuWriteMsr(UINT32 index, UINT64 value) {
  if (Cpu() != nullptr)
    Cpu()->WriteMsr(index, value);
}
BOOLEAN EFIAPI CpuSetInterruptState(BOOLEAN enabled) {
  // The && binds tighter than ?:, so the result is FALSE without a CPU and otherwise the previous
  // interrupt state.
  return Cpu() != nullptr && Cpu()->SetInterruptState(enabled != 0) ? TRUE : FALSE;
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

HostCpuService* HostCpuService::Active() { return gActive; }

HostCpuService::~HostCpuService() {
  // Another service may have installed itself since, and its pointer must survive this
  // destruction.
  if (gActive == this) {
    gActive = nullptr;
  }
}

void SpendDeviceTime(Machine& machine, uint64_t us) {
  HostCpuService* cpu = HostCpuService::Active();
  // Without an installed CPU, time advances the normal way, as with interrupts enabled.
  if (cpu != nullptr && !cpu->InterruptsEnabled()) {
    machine.clock().Set(machine.clock().NowUs() + us);
  } else {
    machine.clock().Advance(us);
  }
}

void HostCpuService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"tsc-hz", "cpuid-1", "microcode-revision", "msrs"}, "cpu");
  if (!s || s.IsNull()) {
    return;
  }
  tscHz_ = UintOr(s, "tsc-hz", tscHz_);
  // ReadTsc multiplies by this frequency, so 0 would hold the counter at 0 forever.
  if (tscHz_ == 0) {
    FailAt(s["tsc-hz"], "tsc-hz must not be 0");
  }
  if (const YAML::Node c = s["cpuid-1"]) {
    CheckKeys(c, {"eax", "ebx", "ecx", "edx"}, "cpuid-1");
    const char* names[] = {"eax", "ebx", "ecx", "edx"};
    for (int i = 0; i < 4; ++i) {
      // A register missing from the map keeps its present value, so a scenario can override just
      // one of the four.
      cpuid1_[i] = static_cast<uint32_t>(UintOr(c, names[i], cpuid1_[i], UINT32_MAX));
    }
  }
  // Limited to 32 bits because it is shifted into the upper half of the MSR: 0xF0 becomes
  // 0xF000000000.
  microcode_ = UintOr(s, "microcode-revision", microcode_, UINT32_MAX);
  if (const YAML::Node msrs = s["msrs"]) {
    if (!msrs.IsMap()) {
      FailAt(msrs, "msrs must be a map of index: value");
    }
    for (const auto& item : msrs) {
      configuredMsrs_[static_cast<uint32_t>(ReadUint(item.first, UINT32_MAX))] = ReadUint(item.second);
    }
  }
}

void HostCpuService::Install(Machine& machine) {
  machine_ = &machine;
  gActive = this;
  interruptsEnabled_ = true;
  // A fresh copy drops whatever drivers wrote to MSRs in an earlier boot.
  msrs_ = configuredMsrs_;
  // An explicit setting for this MSR wins here, but only until CPUID leaf 1 overwrites it.
  if (configuredMsrs_.count(kMicrocodeMsr) == 0) {
    msrs_[kMicrocodeMsr] = microcode_ << 32;  // until CPUID leaf 1 loads it again
  }
  block_.signature = kSignature;
  block_.owner = this;
  // Filled by position, so the order must follow the fields of ZK_HOST_CPU_PROTOCOL. Drivers get a
  // pointer into block_, so this object must outlive their use of it.
  block_.table = {CpuIoRead, CpuIoWrite, CpuReadTsc, CpuCpuid, CpuReadMsr, CpuWriteMsr, CpuSetInterruptState};
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gZkHostCpuProtocolGuid, &block_.table);
}

void HostCpuService::EndBoot(Machine& machine) {
  if (!interruptsEnabled_) {
    machine.Fault("interrupts were left disabled at the end of the boot");
  }
  // The boot state outlives the boot for tests that call into it afterwards, so the CPU stays.
}

uint32_t HostCpuService::IoRead(uint16_t port, uint8_t width) {
  // Checked here so that only widths 1, 2 and 4 reach the port bus.
  if (width != 1 && width != 2 && width != 4) {
    machine_->Fault("port read of width " + std::to_string(width) + " at " + HexText(port));
    return 0xFFFFFFFFu;
  }
  return machine_->io().Read(port, width);
}

void HostCpuService::IoWrite(uint16_t port, uint8_t width, uint32_t value) {
  if (width != 1 && width != 2 && width != 4) {
    machine_->Fault("port write of width " + std::to_string(width) + " at " + HexText(port));
    return;
  }
  machine_->io().Write(port, width, value);
}

uint64_t HostCpuService::ReadTsc() {
  // The product needs 128 bits: at 2.4 GHz it would pass 64 bits after about 7686 seconds of
  // virtual time. Multiplying before dividing keeps the precision of frequencies that are not
  // whole megahertz.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(machine_->clock().NowUs()) * tscHz_ / 1'000'000u;
  return static_cast<uint64_t>(ticks);
}

void HostCpuService::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                           uint32_t* edx) {
  (void)subleaf;
  // Indexed in the order EAX, EBX, ECX, EDX. Leaves above 1 return these zeros without a fault.
  uint32_t r[4] = {0, 0, 0, 0};
  if (leaf == 0) {
    // Highest basic leaf 1; vendor "ZkEmulated  " in EBX, EDX, ECX.
    r[0] = 1;
    r[1] = 0x6D456B5A;
    r[3] = 0x74616C75;
    r[2] = 0x20206465;
  } else if (leaf == 1) {
    // The MSR update below also replaces a value written by a driver, so writing 0, running leaf 1
    // and reading the MSR yields the configured revision.
    for (int i = 0; i < 4; ++i)
      r[i] = cpuid1_[i];
    // As on hardware, leaf 1 loads the microcode revision into IA32_BIOS_SIGN_ID.
    msrs_[kMicrocodeMsr] = microcode_ << 32;
  }
  // A null pointer means the caller does not want that register.
  if (eax)
    *eax = r[0];
  if (ebx)
    *ebx = r[1];
  if (ecx)
    *ecx = r[2];
  if (edx)
    *edx = r[3];
}

uint64_t HostCpuService::ReadMsr(uint32_t index) {
  // Uses find because operator[] would create a missing MSR with value 0 and hide the fault.
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    machine_->Fault("RDMSR of MSR " + HexText(index) + ", which this processor does not have");
    return 0;
  }
  return it->second;
}

void HostCpuService::WriteMsr(uint32_t index, uint64_t value) {
  auto it = msrs_.find(index);
  // A write cannot create an MSR either: it must be configured or be the microcode MSR, which
  // Install adds.
  if (it == msrs_.end()) {
    machine_->Fault("WRMSR of MSR " + HexText(index) + ", which this processor does not have");
    return;
  }
  it->second = value;
}

bool HostCpuService::SetInterruptState(bool enabled) {
  // Returning the old state lets nested callers restore what they found instead of enabling
  // interrupts too early.
  const bool previous = interruptsEnabled_;
  interruptsEnabled_ = enabled;
  return previous;
}

ZKEMU_REGISTER_SERVICE("host-cpu", HostCpuService);

}  // namespace zkemu
