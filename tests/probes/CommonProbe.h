// A test driver built from the routines both drivers share (common/): its entry installs this
// protocol, through which the tests call them in a copy loaded fresh at every boot.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gCommonProbeProtocolGuid = {
    0x2F6B9D41, 0x7E03, 0x4A58, {0x9C, 0x3A, 0x51, 0xE8, 0x0D, 0x27, 0xB4, 0x6C}};

// Each slot is the common/ function of the same name.
struct CommonProbeProtocol {
  UINT8(EFIAPI* ReadCmos)(UINT8 index);
  VOID(EFIAPI* WriteCmos)(UINT8 index, UINT8 value);
  EFI_STATUS(EFIAPI* TakeRegionBuffer)(UINT64 ownerTag, UINTN size, VOID** buffer);
  VOID(EFIAPI* ReleaseRegionBuffers)(UINT64 ownerTag);
};
static_assert(offsetof(CommonProbeProtocol, ReadCmos) == 0);
static_assert(offsetof(CommonProbeProtocol, WriteCmos) == 8);
static_assert(offsetof(CommonProbeProtocol, TakeRegionBuffer) == 16);
static_assert(offsetof(CommonProbeProtocol, ReleaseRegionBuffers) == 24);
static_assert(sizeof(CommonProbeProtocol) == 32);
