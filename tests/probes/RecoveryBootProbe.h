// A test driver built from the recovery driver's library that reaches the boot code: boot image
// location and booting options. Its entry runs the library start-up, installs this protocol and,
// when a test installed RecoveryBootProbeHook, calls the hook from the entry point, so that the
// test's work runs at TPL_APPLICATION while the machine's devices are live (LoadImage and
// StartImage may not be called from a notification).
#pragma once

#include "platform/uefi/DevicePath.h"
#include "platform/uefi/SystemTable.h"

inline constexpr EFI_GUID gRecoveryBootProbeProtocolGuid = {
    0x6A1E5B0C, 0x3D27, 0x4F86, {0xA1, 0x4C, 0x5E, 0x90, 0x2B, 0x77, 0xC3, 0x19}};
inline constexpr EFI_GUID gRecoveryBootProbeHookGuid = {
    0x6A1E5B0D, 0x3D27, 0x4F86, {0xA1, 0x4C, 0x5E, 0x90, 0x2B, 0x77, 0xC3, 0x19}};

struct RecoveryBootProbeProtocol {
  VOID*(EFIAPI* GetBootImage)(EFI_DEVICE_PATH_PROTOCOL** path, UINTN* size);
  VOID(EFIAPI* ExpandHardDriveShortForm)(EFI_DEVICE_PATH_PROTOCOL** path);
  EFI_HANDLE(EFIAPI* FindRemovableBootVolume)(const EFI_DEVICE_PATH_PROTOCOL* path);
  EFI_STATUS(EFIAPI* BootRecoveryAgent)(EFI_HANDLE volume);
  // Builds a boot option (unassigned number) of the path and boots it; *bootStatus and *started
  // receive the outcome. Returns BootLoadOption's status.
  EFI_STATUS(EFIAPI* BootPath)(const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* path, UINT32 attributes,
                               const VOID* optionalData, UINT32 optionalDataSize, EFI_STATUS* bootStatus,
                               BOOLEAN* started);
  VOID(EFIAPI* SelectLargestGraphicsMode)();
  VOID(EFIAPI* UpdateMemoryTypeInformation)();
  BOOLEAN(EFIAPI* TargetsEncryptedDisk)(const EFI_DEVICE_PATH_PROTOCOL* path);
  EFI_STATUS(EFIAPI* ReportBootStatusCode)(UINT32 type, UINT32 value);
  EFI_STATUS(EFIAPI* SetVariableReportingFailure)(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                                  UINTN size, const VOID* data);
  VOID(EFIAPI* SetRequestToken)(const UINT8* token);
  VOID(EFIAPI* FreePool)(VOID* buffer);
};

struct RecoveryBootProbeHook {
  VOID(EFIAPI* Run)(RecoveryBootProbeProtocol* probe);
};
