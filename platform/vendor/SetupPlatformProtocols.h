// Platform services the setup driver calls at start and for the System Information pages:
// platform features and the system-information sink.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gPlatformFeatureProtocolGuid = {
    0xA1B8CF93, 0xF8C0, 0x440F, {0xAF, 0x50, 0x52, 0xEC, 0x4C, 0xF2, 0xA4, 0x2E}};
inline constexpr EFI_GUID gSystemInfoSinkProtocolGuid = {
    0x4C55150B, 0x5245, 0x4F24, {0xAE, 0x9E, 0x9C, 0xEA, 0x02, 0x55, 0xF9, 0x86}};

// Bytes 0 to 30 are filled; their meaning is the provider's.
struct EFI_PACKED PlatformFeatureRecord {
  UINT8 Bytes[32];
};
static_assert(sizeof(PlatformFeatureRecord) == 32);

struct PlatformFeatureProtocol;
typedef EFI_STATUS(EFIAPI* PLATFORM_GET_FEATURES)(PlatformFeatureProtocol* This, PlatformFeatureRecord* Features);

// GetFeatures takes the interface pointer.
struct PlatformFeatureProtocol {
  PLATFORM_GET_FEATURES GetFeatures;
};
ZK_VENDOR_SLOT(PlatformFeatureProtocol, GetFeatures, 0);

// No interface argument; EFI_SUCCESS when the sink took the string.
typedef EFI_STATUS(EFIAPI* SYSTEM_INFO_SET_STRING)(UINT32 ItemId, const CHAR16* Text);

struct SystemInfoSinkProtocol {
  SYSTEM_INFO_SET_STRING SetInfoString;
};
ZK_VENDOR_SLOT(SystemInfoSinkProtocol, SetInfoString, 0);
