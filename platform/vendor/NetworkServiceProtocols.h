// Network bring-up services: the network stack start, the per-interface settings store and
// the wireless connection service.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/NetworkTypes.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gNetworkStartProtocolGuid = {
    0xD712FB9D, 0x82CC, 0x446A, {0x82, 0xA7, 0x0D, 0x88, 0x78, 0x4F, 0x5D, 0x42}};
inline constexpr EFI_GUID gInterfaceSettingsStoreProtocolGuid = {
    0x897FE5BE, 0x81DF, 0x4E41, {0xA9, 0xAC, 0xE0, 0xB0, 0xB4, 0x20, 0x30, 0x28}};
inline constexpr EFI_GUID gWirelessConnectProtocolGuid = {
    0x61AC1E6C, 0x4ECA, 0x4925, {0x8C, 0xF8, 0x11, 0x30, 0xE7, 0x9C, 0x10, 0x49}};

// Brings up the firmware's network stack; no interface argument.
typedef EFI_STATUS(EFIAPI* NETWORK_START)();

struct NetworkStartProtocol {
  NETWORK_START Start;
};
ZK_VENDOR_SLOT(NetworkStartProtocol, Start, 0);

// Found on an interface's handle; every function takes the interface pointer.
struct InterfaceSettingsStoreProtocol;
typedef EFI_STATUS(EFIAPI* SETTINGS_STORE_GET_ADDRESS)(InterfaceSettingsStoreProtocol* This, EFI_IPv4_ADDRESS* Address,
                                                       EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* Gateway);
// HasSecondServer is not 0 when SecondServer is valid.
typedef EFI_STATUS(EFIAPI* SETTINGS_STORE_GET_DNS)(InterfaceSettingsStoreProtocol* This, UINT8* HasSecondServer,
                                                   EFI_IPv4_ADDRESS* FirstServer, EFI_IPv4_ADDRESS* SecondServer);
typedef EFI_STATUS(EFIAPI* SETTINGS_STORE_APPLIED)(InterfaceSettingsStoreProtocol* This);

struct InterfaceSettingsStoreProtocol {
  SETTINGS_STORE_GET_ADDRESS GetAddressSettings;
  SETTINGS_STORE_GET_DNS GetDnsSettings;
  SETTINGS_STORE_APPLIED SettingsApplied;
};
ZK_VENDOR_SLOT(InterfaceSettingsStoreProtocol, GetAddressSettings, 0);
ZK_VENDOR_SLOT(InterfaceSettingsStoreProtocol, GetDnsSettings, 1);
ZK_VENDOR_SLOT(InterfaceSettingsStoreProtocol, SettingsApplied, 2);

// No interface argument. Connect: Context is an 8-byte value set to 0; EFI_SUCCESS means a
// wireless interface is connected. Slot 3 is called with FALSE when wireless use is not
// allowed (then slot 2), and with TRUE after every network use.
typedef EFI_STATUS(EFIAPI* WIRELESS_CONNECT)(UINT64* Context, BOOLEAN RecoveryNotNeeded);
typedef EFI_STATUS(EFIAPI* WIRELESS_SLOT2)();
typedef EFI_STATUS(EFIAPI* WIRELESS_SLOT3)(BOOLEAN Allow);

struct WirelessConnectProtocol {
  WIRELESS_CONNECT Connect;
  ZK_RESERVED_SLOT Reserved1;
  WIRELESS_SLOT2 Slot2;
  WIRELESS_SLOT3 Slot3;
};
ZK_VENDOR_SLOT(WirelessConnectProtocol, Connect, 0);
ZK_VENDOR_SLOT(WirelessConnectProtocol, Slot2, 2);
ZK_VENDOR_SLOT(WirelessConnectProtocol, Slot3, 3);
