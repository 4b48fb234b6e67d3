// Names and vendor GUIDs of the UEFI variables the recovery driver reads and writes, and the
// two-step variable read every reader shares.
#pragma once

#include "platform/lib/Pool.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"

namespace zk::recovery {

// The other namespaces (gZkVendorVariableGuid, gZkFactoryVariableGuid, gZkRecoveryVariableGuid,
// gZkRecoveryAgentVariableGuid) are shared with the setup driver in platform/vendor/VendorGuids.h.
inline constexpr EFI_GUID gAedFactoryConfigVariableGuid = {
    0x3338E310, 0x34B9, 0x42A6, {0xA0, 0x6E, 0x94, 0xC1, 0xB5, 0x45, 0xFE, 0x26}};
inline constexpr EFI_GUID gRecoveryInfoLogVariableGuid = {
    0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};

inline constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a whole variable: a size query, then a pool buffer of the reported size. Any status of
// the size query other than EFI_BUFFER_TOO_SMALL is returned as is. On success the caller owns
// the buffer; attributes may be null.
EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, PoolPtr<UINT8>* data, UINTN* size,
                        UINT32* attributes = nullptr);

}  // namespace zk::recovery
