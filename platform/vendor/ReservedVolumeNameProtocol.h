// Registry of volume labels that are reserved for the firmware's own volumes. No function
// takes an interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gReservedVolumeNameProtocolGuid = {
    0x7D3EDD82, 0x80E4, 0x49B8, {0xB5, 0x6C, 0xA5, 0x81, 0x3F, 0xE4, 0xE3, 0x24}};

// Length counts characters including the NUL. EFI_NOT_FOUND: not ready, retry later.
typedef EFI_STATUS(EFIAPI* RESERVED_VOLUME_ADD_NAME)(const CHAR16* Name, UINTN Length);
typedef BOOLEAN(EFIAPI* RESERVED_VOLUME_IS_RESERVED_NAME)(const CHAR16* VolumeLabel);

struct ReservedVolumeNameProtocol {
  RESERVED_VOLUME_ADD_NAME AddName;
  RESERVED_VOLUME_IS_RESERVED_NAME IsReservedName;
};
ZK_VENDOR_SLOT(ReservedVolumeNameProtocol, AddName, 0);
ZK_VENDOR_SLOT(ReservedVolumeNameProtocol, IsReservedName, 1);
