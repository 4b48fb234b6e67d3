// The emulator's stand-in for the processor instructions that a user-mode host program cannot
// execute (port I/O, MSRs, the interrupt flag) or that must follow the virtual clock (the
// time-stamp counter). Only the host build of the drivers locates it; the firmware build uses
// the instructions themselves (platform/lib/HardwareEfi.cpp).
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gZkHostCpuProtocolGuid = {
    0x5A4B4350, 0x7E3D, 0x4F0B, {0x9C, 0x51, 0x2E, 0x8A, 0x60, 0x1D, 0x4B, 0x77}};

struct ZK_HOST_CPU_PROTOCOL {
  UINT32(EFIAPI* IoRead)(UINT16 port, UINT8 width);
  VOID(EFIAPI* IoWrite)(UINT16 port, UINT8 width, UINT32 value);
  UINT64(EFIAPI* ReadTsc)();
  VOID(EFIAPI* Cpuid)(UINT32 leaf, UINT32 subleaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
  UINT64(EFIAPI* ReadMsr)(UINT32 index);
  VOID(EFIAPI* WriteMsr)(UINT32 index, UINT64 value);
  // Returns the previous interrupt state and sets the new one.
  BOOLEAN(EFIAPI* SetInterruptState)(BOOLEAN enabled);
};
static_assert(sizeof(ZK_HOST_CPU_PROTOCOL) == 56);
