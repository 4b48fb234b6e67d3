// Names and vendor GUIDs of the UEFI variables the recovery driver reads and writes, and the
// two-step variable read every reader shares.
#pragma once

#include "platform/lib/Pool.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"

namespace zk::recovery {

// The other namespaces (gZkVendorVariableGuid, gZkFactoryVariableGuid, gZkRecoveryVariableGuid,
// gZkRecoveryAgentVariableGuid) are shared with the setup driver in platform/vendor/VendorGuids.h.
inline constexpr EFI_GUID gAedFactoryConfigVariableGuid = {
    0x3338E310, 0x34B9, 0x42A6, {0xA0, 0x6E, 0x94, 0xC1, 0xB5, 0x45, 0xFE, 0x26}};
inline constexpr EFI_GUID gRecoveryInfoLogVariableGuid = {
    0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};

// kNvBsRt, kBsRt and the two-step ReadVariable are shared with the setup driver
// (platform/lib/VariableLib.h).

}  // namespace zk::recovery
