// A test driver built from the recovery driver's library that reaches the network preparation:
// its entry runs the library start-up and installs this protocol, through which tests prepare,
// configure and restore the network of a freshly loaded copy (driver state starts afresh at
// every boot). Built a second time as RecoveryNetworkRunProbe, whose entry also prepares and
// restores the network once, as a network fetch does.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gRecoveryNetworkProbeProtocolGuid = {
    0x2C6F0B91, 0x7A43, 0x4E15, {0x9B, 0x2E, 0x41, 0xD8, 0x6A, 0x05, 0xC3, 0x7E}};

struct RecoveryNetworkProbeProtocol {
  EFI_STATUS(EFIAPI* PrepareRecoveryNetwork)(BOOLEAN enable);
  EFI_STATUS(EFIAPI* ConfigureRecoveryInterface)(EFI_HANDLE interfaceHandle);
};
