// The recovery's IPv4 settings on one interface: saving what the interface had, applying the
// download service's addressing mode, and putting the saved settings back.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Saves the interface's IPv4 settings, then applies the addressing mode of option 23: DHCP (and
// the stored DNS servers as option 7 unless option 19 says to leave them), fixed addresses from
// options 20 to 22 after their checks, or fixed addresses from the interface's settings store.
// Tells the settings store when the settings are in force.
//   EFI_SUCCESS
//   DownloadErrInvalidAddress (0x93) to DownloadErrGatewayNotHost (0x97)  fixed options refused
//   other errors  the settings store, IPv4 Config2 or download service missing, an option that
//                 cannot be read, or the status of the policy or gateway change
EFI_STATUS ConfigureRecoveryInterface(EFI_HANDLE interfaceHandle);

// Puts back the settings saved by the last configuration on the interface they were saved from,
// under SuppressNetworkConfigBackup, forgets them and sets entry 0xF0000001 to 0 where the
// platform defines it. Never fails.
EFI_STATUS RestoreRecoveryNetwork();

// SuppressNetworkConfigBackup (volatile, one byte 1) while set; deleted by Clear.
void SetNetworkConfigBackupSuppressed(bool suppressed);

}  // namespace zk::recovery
