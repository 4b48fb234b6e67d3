// HII Configuration Routing protocol (UEFI 2.x section 35.4).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/HiiPackage.h"

// Connects configuration strings with the drivers that own the settings. ExtractConfig and
// RouteConfig use the GUID, name and path in a string to reach the matching driver's Configuration
// Access protocol, and ExportConfig gathers the settings of the whole system. BlockToConfig and
// ConfigToBlock let a driver translate between such strings and a raw structure.
inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

// Strings are configuration strings (GUID=...&NAME=...&PATH=...&OFFSET=...); Progress points
// into the input at the first unprocessed character, or at its NUL on success.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* Request,
                                                   CHAR16** Progress, CHAR16** Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, CHAR16** Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                 const CHAR16* Configuration, CHAR16** Progress);
// ConfigRequest picks byte ranges of Block by offset and width. Its numbers are hexadecimal, so
// OFFSET=10&WIDTH=2 selects bytes 16 and 17.
typedef EFI_STATUS(EFIAPI* EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const CHAR16* ConfigRequest, const UINT8* Block, UINTN BlockSize,
                                                    CHAR16** Config, CHAR16** Progress);
// BlockSize is the size of Block on input, but on success it returns the index of the last byte
// written, not a length. Code that needs a length must add 1.
typedef EFI_STATUS(EFIAPI* EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const CHAR16* ConfigResp, UINT8* Block, UINTN* BlockSize,
                                                    CHAR16** Progress);
// Guid, Name and DevicePath narrow the search, and NULL leaves that part unrestricted.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigResp,
                                                const EFI_GUID* Guid, const CHAR16* Name,
                                                const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const UINT16* AltCfgId,
                                                CHAR16** AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
static_assert(EFI_OFFSET_OF(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig) == 16);
static_assert(EFI_OFFSET_OF(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
