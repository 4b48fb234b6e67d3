// A test driver built from the recovery driver's library whose entry installs this protocol,
// through which the tests keep load options in the variable store (Boot####, BootOrder and the
// maker's records) with a copy of the code loaded fresh at every boot.
#pragma once

#include <stddef.h>

#include "recovery/boot/BootPermission.h"
#include "recovery/boot/LoadOption.h"

inline constexpr EFI_GUID gRecoveryLoadOptionProbeProtocolGuid = {
    0x0BC64642, 0x02AE, 0x4766, {0xB7, 0xC9, 0x92, 0x23, 0x8E, 0x66, 0x46, 0x68}};

// Each slot is the recovery library's function of the same name (recovery/boot/LoadOption.h);
// MakerBootSettings is cache->Get() of a cache the caller keeps. Records the probe filled are
// freed through it.
struct RecoveryLoadOptionProbeProtocol {
  EFI_STATUS(EFIAPI* InitializeLoadOption)
  (zk::recovery::LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes, const CHAR16* description,
   const EFI_DEVICE_PATH_PROTOCOL* filePath, const VOID* optionalData, UINT32 optionalDataSize,
   const OptionTrailer* trailer);
  EFI_STATUS(EFIAPI* FreeLoadOption)(zk::recovery::LoadOption* option);
  EFI_STATUS(EFIAPI* FreeLoadOptions)(zk::recovery::LoadOption* options, UINTN count);
  EFI_STATUS(EFIAPI* ReadLoadOptionVariable)(const CHAR16* name, zk::recovery::LoadOption* option);
  EFI_STATUS(EFIAPI* WriteLoadOptionVariable)(const zk::recovery::LoadOption* option);
  zk::recovery::LoadOption*(EFIAPI* GetBootOptions)(UINTN* count);
  UINT64(EFIAPI* FindBootOptionNumber)(const zk::recovery::LoadOption* option);
  EFI_STATUS(EFIAPI* GetFreeBootOptionNumber)(UINT16* number);
  EFI_STATUS(EFIAPI* DeleteOptionNumber)(UINT64 number, BOOLEAN driverOrder);
  const zk::recovery::MakerBootSettings*(EFIAPI* MakerBootSettings)(zk::recovery::MakerBootSettingsCache* cache);
};
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, InitializeLoadOption) == 0);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, FreeLoadOption) == 8);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, FreeLoadOptions) == 16);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, ReadLoadOptionVariable) == 24);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, WriteLoadOptionVariable) == 32);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, GetBootOptions) == 40);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, FindBootOptionNumber) == 48);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, GetFreeBootOptionNumber) == 56);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, DeleteOptionNumber) == 64);
static_assert(offsetof(RecoveryLoadOptionProbeProtocol, MakerBootSettings) == 72);
static_assert(sizeof(RecoveryLoadOptionProbeProtocol) == 80);
