// Finding the file system of the embedded recovery device among the firmware's volumes.
#pragma once

#include "platform/uefi/Status.h"

namespace zk::recovery {

// The first Simple File System handle on the embedded recovery device that does not carry
// ExcludedVolumeMarker. The device is named by its device path when the platform gives one
// (the volume's path must begin with it), otherwise by the PCI device and function of its
// controller (matched against the volume path's first PCI node). A path the device gives that is
// NULL or malformed matches no volume. Searched afresh on each call.
// EFI_INVALID_PARAMETER for a NULL handle; EFI_NOT_FOUND; or the status of the vendor lookup
// or of the handle search.
EFI_STATUS FindEmbeddedRecoveryVolume(EFI_HANDLE* handle);

}  // namespace zk::recovery
