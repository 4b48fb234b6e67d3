// Processor and I/O-port access. The firmware build executes the instructions; the host build
// reaches the emulator's stand-in through the system table.
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

UINT8 IoRead8(UINT16 port);
void IoWrite8(UINT16 port, UINT8 value);
UINT32 IoRead32(UINT16 port);
UINT64 ReadTsc();
void Cpuid(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
UINT64 ReadMsr(UINT32 index);
void WriteMsr(UINT32 index, UINT64 value);
// Disables interrupts and returns whether they were enabled.
bool SaveAndDisableInterrupts();
void RestoreInterrupts(bool enabled);

}  // namespace zk
