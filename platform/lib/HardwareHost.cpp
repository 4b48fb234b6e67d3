// Host build: the instructions are served by the emulator's ZK_HOST_CPU_PROTOCOL. Without it
// (a unit test with no machine), reads return all ones as an absent device would.
#include "platform/host/HostCpuProtocol.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Hardware.h"

namespace zk {
namespace {

// Looks the protocol up again on each access, so it is found as soon as it is installed. Before
// InitializeDriverGlobals has set gBS the result is nullptr, and each caller has a fallback for
// that.
ZK_HOST_CPU_PROTOCOL* HostCpu() {
  if (gBS == nullptr) {
    return nullptr;
  }
  void* cpu = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gZkHostCpuProtocolGuid, nullptr, &cpu))) {
    return nullptr;
  }
  return static_cast<ZK_HOST_CPU_PROTOCOL*>(cpu);
}

}  // namespace

UINT8 IoRead8(UINT16 port) {
  ZK_HOST_CPU_PROTOCOL* cpu = HostCpu();
  // The second argument is the access width in bytes; IoRead32 passes 4.
  return cpu != nullptr ? static_cast<UINT8>(cpu->IoRead(port, 1)) : 0xFF;
}

void IoWrite8(UINT16 port, UINT8 value) {
  if (ZK_HOST_CPU_PROTOCOL* cpu = HostCpu()) {
    cpu->IoWrite(port, 1, value);
  }
}

UINT32 IoRead32(UINT16 port) {
  ZK_HOST_CPU_PROTOCOL* cpu = HostCpu();
  return cpu != nullptr ? cpu->IoRead(port, 4) : 0xFFFFFFFFu;
}

UINT64 ReadTsc() {
  ZK_HOST_CPU_PROTOCOL* cpu = HostCpu();
  // Without the emulator the counter stays at 0, so a loop waiting for it to advance would not
  // end.
  return cpu != nullptr ? cpu->ReadTsc() : 0;
}

void Cpuid(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  // Starting from zero gives the caller defined values, with no feature bits set, when there is no
  // emulator.
  UINT32 a = 0, b = 0, c = 0, d = 0;
  if (ZK_HOST_CPU_PROTOCOL* cpu = HostCpu()) {
    cpu->Cpuid(leaf, subleaf, &a, &b, &c, &d);
  }
  if (eax) *eax = a;
  if (ebx) *ebx = b;
  if (ecx) *ecx = c;
  if (edx) *edx = d;
}

UINT64 ReadMsr(UINT32 index) {
  ZK_HOST_CPU_PROTOCOL* cpu = HostCpu();
  return cpu != nullptr ? cpu->ReadMsr(index) : 0;
}

void WriteMsr(UINT32 index, UINT64 value) {
  if (ZK_HOST_CPU_PROTOCOL* cpu = HostCpu()) {
    cpu->WriteMsr(index, value);
  }
}

bool SaveAndDisableInterrupts() {
  ZK_HOST_CPU_PROTOCOL* cpu = HostCpu();
  // The returned earlier state is what the caller later hands to RestoreInterrupts.
  return cpu != nullptr ? cpu->SetInterruptState(FALSE) != 0 : false;
}

void RestoreInterrupts(bool enabled) {
  if (ZK_HOST_CPU_PROTOCOL* cpu = HostCpu()) {
    // False is passed on too, so the emulator's state is set explicitly in both cases.
    cpu->SetInterruptState(enabled ? TRUE : FALSE);
  }
}

}  // namespace zk
