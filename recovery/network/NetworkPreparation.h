// Preparing the network for a network recovery and putting it back afterwards.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// TRUE before network fetches, FALSE after them (also after a failed preparation). The first
// call of the boot starts the firmware's network stack (NetworkStartProtocol), once, whether or
// not the service is there. TRUE excludes wireless use unless the configuration flags allow it
// (or cannot be read), then chooses and configures an interface (SelectRecoveryInterface).
// FALSE restores the saved settings and tells the wireless service that the network use ended.
// Returns the preparation's status; EFI_SUCCESS for FALSE.
EFI_STATUS PrepareRecoveryNetwork(BOOLEAN enable);

// Chooses the interface: the first wired one with media (each without media is given 12 media
// detections of 3 s), else a connected wireless one unless wirelessExcluded is 1, else the first
// that cannot report media. Configures it under SuppressNetworkConfigBackup and sets entries
// 0xF0000001 to 0xF0000003 where the platform defines them.
//   DownloadErrNoServiceBindings  the managed-network service bindings cannot be listed
//   DownloadErrNoInterface        nothing can be chosen
//   otherwise                     ConfigureRecoveryInterface's status
EFI_STATUS SelectRecoveryInterface(BOOLEAN notNeededFlag, UINT64 wirelessExcluded);

}  // namespace zk::recovery
