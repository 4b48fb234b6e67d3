// Media detection on a network interface: through the Adapter Information protocol's media
// state (UEFI 2.x section 11.12) on the interface's handle, or, on an interface without it,
// through Simple Network's media flag refreshed by GetStatus (section 24.1).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk {

// Reads the media state of the interface on handle, and while it reports no media, reads it
// again every 100 ms until waitUs have passed (on the timer of Stall, so the platform's network
// drivers keep running). *mediaState: EFI_SUCCESS media present, EFI_NO_MEDIA none,
// EFI_NOT_READY still being detected when the wait ended.
//   EFI_UNSUPPORTED   the handle reports no media state (neither protocol, or a simple network
//                     that cannot tell media presence)
//   other errors      the protocol's
EFI_STATUS DetectMediaWaitTimeout(EFI_HANDLE handle, UINT64 waitUs, EFI_STATUS* mediaState);

}  // namespace zk
