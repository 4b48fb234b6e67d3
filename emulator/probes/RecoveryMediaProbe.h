// A driver module built from the recovery driver's library whose entry installs this protocol,
// through which the emulator (zkemu ramdisk) and the storage benchmark create the recovery volume
// and move files on it with the driver's own code, in a copy loaded fresh at every boot.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

inline constexpr EFI_GUID gRecoveryMediaProbeProtocolGuid = {
    0x8C41F2B6, 0x5A0D, 0x4E93, {0xB7, 0x16, 0x2E, 0xD9, 0x40, 0x6B, 0xA3, 0x5F}};

// Each slot is the recovery library's function of the same name (recovery/media/RecoveryVolume.h,
// recovery/acquire/VolumeFiles.h); FreePool frees what ReadWholeFile returned.
struct RecoveryMediaProbeProtocol {
  EFI_STATUS(EFIAPI* CreateRecoveryVolume)(EFI_HANDLE* partition);
  EFI_FILE_PROTOCOL*(EFIAPI* OpenVolumeRoot)(EFI_HANDLE handle);
  EFI_STATUS(EFIAPI* CreatePathDirectories)(const CHAR16* path, EFI_FILE_PROTOCOL* dir);
  EFI_STATUS(EFIAPI* WriteWholeFile)(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const VOID* data, UINTN size);
  EFI_STATUS(EFIAPI* ReadWholeFile)(EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size,
                                    UINTN maxSize);
  VOID(EFIAPI* FreePool)(VOID* buffer);
};
static_assert(offsetof(RecoveryMediaProbeProtocol, CreateRecoveryVolume) == 0);
static_assert(offsetof(RecoveryMediaProbeProtocol, OpenVolumeRoot) == 8);
static_assert(offsetof(RecoveryMediaProbeProtocol, CreatePathDirectories) == 16);
static_assert(offsetof(RecoveryMediaProbeProtocol, WriteWholeFile) == 24);
static_assert(offsetof(RecoveryMediaProbeProtocol, ReadWholeFile) == 32);
static_assert(offsetof(RecoveryMediaProbeProtocol, FreePool) == 40);
static_assert(sizeof(RecoveryMediaProbeProtocol) == 48);
