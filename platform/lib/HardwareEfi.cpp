/*
 * Runs the x86-64 port, time-stamp, CPUID, MSR and interrupt-flag instructions as inline assembly,
 * keeping no state between calls.
 */
#include "platform/lib/Hardware.h"

namespace zk {

UINT8 IoRead8(UINT16 port) {
  UINT8 value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void IoWrite8(UINT16 port, UINT8 value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

UINT32 IoRead32(UINT16 port) {
  UINT32 value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT64 ReadTsc() {
  UINT32 low, high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  // The counter arrives in two halves: high 1 and low 2 give 0x100000002. Widening before the
  // shift keeps the upper half.
  return (static_cast<UINT64>(high) << 32) | low;
}

void Cpuid(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  UINT32 a, b, c, d;
  // The instruction overwrites all four registers, so all are outputs even when the caller passes
  // null for some.
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  if (eax) *eax = a;
  if (ebx) *ebx = b;
  if (ecx) *ecx = c;
  if (edx) *edx = d;
}

UINT64 ReadMsr(UINT32 index) {
  UINT32 low, high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<UINT64>(high) << 32) | low;
}

void WriteMsr(UINT32 index, UINT64 value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(index), "a"(static_cast<UINT32>(value)), "d"(static_cast<UINT32>(value >> 32)));
}

bool SaveAndDisableInterrupts() {
  UINT64 flags;
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
  // The flags are pushed before cli, so bit 9 (0x200, the interrupt flag) still shows the earlier
  // state.
  return (flags & 0x200) != 0;
}

void RestoreInterrupts(bool enabled) {
  // Passing false leaves interrupts off, so an inner save and restore pair does not enable them
  // inside an outer one.
  if (enabled) {
    __asm__ __volatile__("sti" : : : "memory");
  }
}

}  // namespace zk
