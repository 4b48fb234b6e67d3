// Managed Network protocol and its service binding (UEFI 2.x section 25.1).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/NetworkTypes.h"
#include "platform/uefi/protocol/ServiceBinding.h"
#include "platform/uefi/protocol/SimpleNetwork.h"

// Describes the binary interface through which several drivers share one network device for raw
// frames. A caller finds the service binding on the device handle, has CreateChild make an
// instance, opens the managed network protocol on that child and calls Configure before queuing
// traffic. Transmit and Receive only queue a completion token; the outcome arrives later, when the
// token's event is signaled. DestroyChild ends the instance.
inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};

// Same table type as any other service binding, so the GUID used for the lookup is all that tells
// them apart; the compiler cannot catch a table fetched under another service's GUID.
typedef EFI_SERVICE_BINDING_PROTOCOL EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL;

struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  // Queued packets older than this are dropped; 0 means no timeout.
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // EtherType in host byte order, for example 0x0800 for IPv4; 0 accepts all types.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  // When TRUE, the caller has to call Poll itself to keep packets moving.
  BOOLEAN DisableBackgroundPolling;
};
static_assert(EFI_OFFSET_OF(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8);
static_assert(EFI_OFFSET_OF(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);
// The fields end at byte 17; the UINT32 members force 4-byte alignment, which rounds the size up
// to 20.
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);

// Packet data is never built by the drivers; only the token's shape matters here.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA;
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA;

// The caller owns the token and must keep it, and the packet data it points to, alive until Event
// is signaled; Status holds the result only from then on.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The call that takes the token decides which pointer applies: RxData for Receive, TxData for
  // Transmit.
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA* RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);

struct EFI_MANAGED_NETWORK_PROTOCOL;
// Either output may be NULL. EFI_NOT_STARTED: the instance is not configured, but the
// simple-network mode data is still filled.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GET_MODE_DATA)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                              EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                                              EFI_SIMPLE_NETWORK_MODE* SnpModeData);
// A NULL MnpConfigData resets the instance to its unconfigured state.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CONFIGURE)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                          EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN Ipv6Flag,
                                                                EFI_IP_ADDRESS* IpAddress, EFI_MAC_ADDRESS* MacAddress);
// JoinFlag FALSE with a NULL MacAddress leaves all joined groups.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS* MacAddress);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_TRANSMIT)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                         EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_RECEIVE)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                        EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
// A NULL Token cancels all pending requests of this instance; a cancelled token is still signaled,
// with EFI_ABORTED in Status.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL* This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
