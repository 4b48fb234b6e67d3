// The stand-in vendor services of the companion driver, each installed from its line of the
// configuration. They answer as the emulator's stand-ins of the same name do, and print every
// call as "zk-call SERVICE: OPERATION: DETAIL", the form of the emulator's report.
#pragma once

#include "tests/firmware/companion/CompanionConfig.h"

namespace zk::fwcheck {

// Each returns EFI_INVALID_PARAMETER for a setting it cannot use (after printing why), or the
// status of the installation.
EFI_STATUS InstallDialogService(const ServiceLine& line);
EFI_STATUS InstallDisplayClaim(const ServiceLine& line);
EFI_STATUS InstallReservedVolumeNames(const ServiceLine& line);
EFI_STATUS InstallRecoverySettings(const ServiceLine& line);
EFI_STATUS InstallTokenServiceReady(const ServiceLine& line);
EFI_STATUS InstallRecoveryNotifyHandler(const ServiceLine& line);

// The services held back by install-at=late.
EFI_STATUS InstallLateVolumeNames();

// "late" for install-at=late, "start" (the default) otherwise; anything else is an error.
EFI_STATUS InstallTime(const ServiceLine& line, bool* late);

// A new handle carrying one protocol.
EFI_STATUS InstallOn(const EFI_GUID& guid, void* interface);

// The line of one call.
void RecordCall(const CHAR8* service, const CHAR8* operation, const CHAR8* detailFormat, ...);

}  // namespace zk::fwcheck
