// IPv4 Configuration II protocol (UEFI 2.x section 28.5).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/NetworkTypes.h"

// Reads and changes the IPv4 settings of one network interface through a single pair of calls,
// where the data type selects the layout of the untyped buffer. GetData is usually called twice,
// first to learn the size and then to fill a buffer. Changes can finish later, so callers that
// must wait register an event for the data type concerned.
inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = {
    0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo = 0,  // EFI_IP4_CONFIG2_INTERFACE_INFO, read only
  Ip4Config2DataTypeClientId,
  // Set this to static before writing the manual address, gateway or DNS servers: under the DHCP
  // policy those are refused as write-protected.
  Ip4Config2DataTypePolicy,         // EFI_IP4_CONFIG2_POLICY
  Ip4Config2DataTypeManualAddress,  // EFI_IP4_CONFIG2_MANUAL_ADDRESS
  Ip4Config2DataTypeGateway,        // array of EFI_IPv4_ADDRESS
  // The element count comes from the data size: 8 bytes hold two 4-byte addresses.
  Ip4Config2DataTypeDnsServer,      // array of EFI_IPv4_ADDRESS
  Ip4Config2DataTypeMaximum
};

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

// RouteTable points into the same buffer, after the record.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  // Number of meaningful bytes in HwAddress, whose field is a fixed 32 bytes; Ethernet uses 6.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // Counts route entries, not bytes, so 3 means 36 bytes at RouteTable.
  UINT32 RouteTableSize;
  // Copying only the 128-byte record leaves this pointing into the original buffer, so keep that
  // buffer until the routes have been read.
  EFI_IP4_ROUTE_TABLE* RouteTable;
};
static_assert(EFI_OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64);
static_assert(EFI_OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(EFI_OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104);
static_assert(EFI_OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112);
static_assert(EFI_OFFSET_OF(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);

enum EFI_IP4_CONFIG2_POLICY : UINT32 {
  Ip4Config2PolicyStatic = 0,
  Ip4Config2PolicyDhcp = 1,
  Ip4Config2PolicyMax = 2,
};
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

struct EFI_IP4_CONFIG2_PROTOCOL;
// EFI_NOT_READY: the change is in progress (DHCP); the notify events report its end.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN DataSize, VOID* Data);
// EFI_BUFFER_TOO_SMALL with *DataSize set; EFI_NOT_FOUND when the data has never been set.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_REGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL* This,
                                                            EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
// Pass the same data type and event as at registration, and do so before closing the event.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL* This,
                                                              EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);

struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
