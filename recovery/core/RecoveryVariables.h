// Names and vendor GUIDs of the UEFI variables the recovery driver reads and writes, and the
// two-step variable read every reader shares.
#pragma once

#include "platform/lib/Pool.h"
#include "platform/uefi/SystemTable.h"

namespace zk::recovery {

// The maker's settings (ZkCpr, ZK_BootOptions, AndroidSupport).
inline constexpr EFI_GUID gZkSettingsVariableGuid = {
    0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};
// Factory data (FactoryConfig, FactoryConfigFlags).
inline constexpr EFI_GUID gFactoryDataVariableGuid = {
    0x20AB3EB1, 0x3C8F, 0x4A4C, {0xB8, 0x7E, 0x37, 0x24, 0x26, 0x06, 0x6D, 0x97}};
// Recovery triggers and status.
inline constexpr EFI_GUID gRecoveryVariableGuid = {
    0xB4D7EC15, 0x4C55, 0x44CF, {0x8F, 0x08, 0x7D, 0xE5, 0xC2, 0x0E, 0x4E, 0xD0}};
inline constexpr EFI_GUID gAedFactoryConfigVariableGuid = {
    0x3338E310, 0x34B9, 0x42A6, {0xA0, 0x6E, 0x94, 0xC1, 0xB5, 0x45, 0xFE, 0x26}};
// The agent configuration exported after a successful download.
inline constexpr EFI_GUID gAgentConfigVariableGuid = {
    0x43B9C282, 0xA6F5, 0x4C36, {0xB8, 0xDE, 0xC8, 0x73, 0x8F, 0x97, 0x9C, 0x65}};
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
