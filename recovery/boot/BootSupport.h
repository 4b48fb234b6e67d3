// The steps around booting an option: status codes, variable writes that report their failure,
// the graphics mode, the memory-type information, the encrypted-disk test, the USB host
// controllers, the token hand-off and the secure-boot message.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "platform/uefi/pi/StatusCode.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "recovery/boot/LoadOption.h"

namespace zk::recovery {

// Reports a boot progress (1) or error (2) code, with the RecoveryUiStrings package-list GUID as
// caller. EFI_UNSUPPORTED for any other type and without the status code protocol.
EFI_STATUS ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);

// SetVariable; a failure is also reported as code 0x03058002 with the variable's GUID, name,
// sizes, status and attributes (and as much of its data as the record holds). Returns
// SetVariable's status.
EFI_STATUS SetVariableReportingFailure(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN size,
                                       const void* data);

// Sets the console's Graphics Output to its widest mode (the taller on a tie, the lower number on
// an exact tie); mode 0 when no mode can be queried. Nothing without Graphics Output.
void SelectLargestGraphicsMode();

// Grows or shrinks the memory reserved for each type next boot from this boot's statistics and
// writes MemoryTypeInformation; resets the machine when a changed variable existed before and the
// platform asks for it. Nothing in recovery boot mode or without the statistics or their HOB.
void UpdateMemoryTypeInformation();

// The option's path lies on a fixed disk that holds a BitLocker volume.
BOOLEAN TargetsEncryptedDisk(const LoadOption* option);

// Connects every USB host controller (PCI class 0C 03) recursively. The status of the last PCI
// device examined; EFI_NOT_FOUND without PCI devices.
EFI_STATUS ConnectUsbHostControllers();
// The handle is a PCI device of class 0C 03.
bool IsUsbHostControllerHandle(EFI_HANDLE handle);

// Load options of exactly 0x00F0 or 0x0F11 are replaced by that marker followed by the request
// token, in the driver's own buffer.
void ApplyTokenLoadOptions(EFI_LOADED_IMAGE_PROTOCOL* image);

// "Selected boot image did not authenticate." with secure boot on and a user present; waits for
// Enter.
void SecureBootViolationPrompt();

}  // namespace zk::recovery
