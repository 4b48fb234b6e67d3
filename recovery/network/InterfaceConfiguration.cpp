#include "recovery/network/InterfaceConfiguration.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Pool.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/protocol/Ip4Config2.h"
#include "platform/vendor/NetworkServiceProtocols.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/network/AddressRules.h"

namespace zk::recovery {
namespace {

constexpr UINT32 kNothingSaved = 2;
constexpr UINTN kMaxInterfaces = 8;

// The configuration interfaces of one interface handle, found the first time that interface is
// configured. Kept per handle: the second preparation of a boot may choose another card.
struct InterfaceServices {
  EFI_HANDLE handle;
  InterfaceSettingsStoreProtocol* store;
  EFI_IP4_CONFIG2_PROTOCOL* config;
};

InterfaceServices gInterfaces[kMaxInterfaces] = {};
UINTN gInterfaceCount = 0;
RecoveryDownloadProtocol* gDownload = nullptr;

// What the interface had before the recovery's settings, from one configuration to the next
// restoration. Raw pool pointers: a driver image runs no global destructors.
struct SavedSettings {
  EFI_IP4_CONFIG2_PROTOCOL* config;
  UINT32 policy;
  EFI_IP4_CONFIG2_INTERFACE_INFO* info;
  UINT8* gateway;
  UINTN gatewaySize;
  UINT8* dns;
  UINTN dnsSize;
};

SavedSettings gSaved = {nullptr, kNothingSaved, nullptr, nullptr, 0, nullptr, 0};

EFI_STATUS FindInterfaceServices(EFI_HANDLE handle, InterfaceServices* out) {
  for (UINTN i = 0; i < gInterfaceCount; ++i) {
    if (gInterfaces[i].handle == handle) {
      *out = gInterfaces[i];
      return EFI_SUCCESS;
    }
  }
  InterfaceServices found{handle, nullptr, nullptr};
  EFI_STATUS status =
      gBS->HandleProtocol(handle, &gInterfaceSettingsStoreProtocolGuid, reinterpret_cast<void**>(&found.store));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = gBS->HandleProtocol(handle, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<void**>(&found.config));
  if (EFI_ERROR(status)) {
    return status;
  }
  if (gInterfaceCount < kMaxInterfaces) {
    gInterfaces[gInterfaceCount++] = found;
  }
  *out = found;
  return EFI_SUCCESS;
}

EFI_STATUS LocateDownload() {
  if (gDownload != nullptr) {
    return EFI_SUCCESS;
  }
  return gBS->LocateProtocol(&gRecoveryDownloadProtocolGuid, nullptr, reinterpret_cast<void**>(&gDownload));
}

// GetOption takes no size: a one-byte option may be written as one byte or as a wider value, so
// it is read into a zeroed 8-byte value and only its low byte is used.
EFI_STATUS ReadByteOption(UINTN option, UINT8* value) {
  UINT64 wide = 0;
  const EFI_STATUS status = gDownload->GetOption(gDownload, option, &wide);
  if (!EFI_ERROR(status)) {
    *value = static_cast<UINT8>(wide & 0xFF);
  }
  return status;
}

// A text option as a dotted quad. EFI_NOT_READY: the option could not be read (the reading
// ends there); DownloadErrInvalidAddress: it is not a dotted quad.
EFI_STATUS ReadAddressOption(UINTN option, EFI_IPv4_ADDRESS* address) {
  PoolPtr<CHAR8> text;
  if (EFI_ERROR(gDownload->GetOption(gDownload, option, text.ReceiveVoid())) || !text) {
    return EFI_NOT_READY;
  }
  return ParseDottedQuad(text.Get(), address) ? EFI_SUCCESS : DownloadErrInvalidAddress;
}

// Options 20 to 22, then their checks; a value that could not be read stays 0.0.0.0.
EFI_STATUS ReadFixedOptions(EFI_IPv4_ADDRESS* address, EFI_IPv4_ADDRESS* mask, EFI_IPv4_ADDRESS* gateway) {
  const struct {
    UINTN option;
    EFI_IPv4_ADDRESS* target;
  } fields[] = {{DOWNLOAD_OPTION_STATIC_ADDRESS, address},
                {DOWNLOAD_OPTION_STATIC_MASK, mask},
                {DOWNLOAD_OPTION_STATIC_GATEWAY, gateway}};
  for (const auto& field : fields) {
    const EFI_STATUS status = ReadAddressOption(field.option, field.target);
    if (status == DownloadErrInvalidAddress) {
      return status;
    }
    if (EFI_ERROR(status)) {
      break;
    }
  }
  return CheckFixedAddresses(*address, *mask, *gateway);
}

// GetData into a new pool buffer of the size the probe reports.
EFI_STATUS ReadConfigData(EFI_IP4_CONFIG2_PROTOCOL* config, EFI_IP4_CONFIG2_DATA_TYPE type, UINT8** data, UINTN* size) {
  UINTN needed = 0;
  EFI_STATUS status = config->GetData(config, type, &needed, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(AllocateZeroPool(needed)));
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = config->GetData(config, type, &needed, buffer.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  *data = buffer.Release();
  *size = needed;
  return EFI_SUCCESS;
}

void ForgetSaved() {
  FreePool(gSaved.info);
  FreePool(gSaved.gateway);
  FreePool(gSaved.dns);
  gSaved = {nullptr, kNothingSaved, nullptr, nullptr, 0, nullptr, 0};
}

void SaveSettings(EFI_IP4_CONFIG2_PROTOCOL* config) {
  ForgetSaved();
  UINTN size = sizeof(UINT32);
  UINT32 policy = 0;
  if (EFI_ERROR(config->GetData(config, Ip4Config2DataTypePolicy, &size, &policy))) {
    return;
  }
  gSaved.config = config;
  gSaved.policy = policy;
  UINT8* info = nullptr;
  UINTN infoSize = 0;
  if (!EFI_ERROR(ReadConfigData(config, Ip4Config2DataTypeInterfaceInfo, &info, &infoSize))) {
    if (infoSize >= sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
      gSaved.info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(info);
    } else {
      FreePool(info);
    }
  }
  if (EFI_ERROR(ReadConfigData(config, Ip4Config2DataTypeGateway, &gSaved.gateway, &gSaved.gatewaySize))) {
    gSaved.gatewaySize = 0;
  }
  if (EFI_ERROR(ReadConfigData(config, Ip4Config2DataTypeDnsServer, &gSaved.dns, &gSaved.dnsSize))) {
    gSaved.dnsSize = 0;
  }
}

EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_PROTOCOL* config, UINT32 policy) {
  return config->SetData(config, Ip4Config2DataTypePolicy, sizeof policy, &policy);
}

EFI_STATUS ApplyAddresses(EFI_IP4_CONFIG2_PROTOCOL* config, UINT8 mode, EFI_IPv4_ADDRESS address, EFI_IPv4_ADDRESS mask,
                          EFI_IPv4_ADDRESS gateway) {
  if (mode == 0) {
    return SetPolicy(config, Ip4Config2PolicyDhcp);
  }
  const EFI_STATUS status = SetPolicy(config, Ip4Config2PolicyStatic);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual{address, mask};
  // The address may still be in duplicate detection (EFI_NOT_READY); the gateway's status counts.
  static_cast<void>(config->SetData(config, Ip4Config2DataTypeManualAddress, sizeof manual, &manual));
  return config->SetData(config, Ip4Config2DataTypeGateway, sizeof gateway, &gateway);
}

// The stored DNS servers for the download service, unless option 19 keeps its own. Nothing of
// this step is reported: the download service still has its own servers.
void HandOverDnsServers(InterfaceSettingsStoreProtocol* store) {
  UINT8 keep = 0;
  if (EFI_ERROR(ReadByteOption(DOWNLOAD_OPTION_KEEP_DNS, &keep)) || keep != 0) {
    return;
  }
  UINT8 hasSecond = 0;
  EFI_IPv4_ADDRESS first{};
  EFI_IPv4_ADDRESS second{};
  if (EFI_ERROR(store->GetDnsSettings(store, &hasSecond, &first, &second))) {
    return;
  }
  CHAR8 text[kDnsServersTextSize];
  FormatDnsServers(first, hasSecond, second, text);
  static_cast<void>(gDownload->SetOption(gDownload, DOWNLOAD_OPTION_DNS_SERVERS, text));
}

// The saved settings back on the interface they came from, then forgotten.
void PutBackSaved() {
  EFI_IP4_CONFIG2_PROTOCOL* config = gSaved.config;
  // The saved policy goes back whenever it was saved, with or without the interface information:
  // otherwise a static policy set for the recovery would stay on the card across boots.
  if (gSaved.policy != kNothingSaved && config != nullptr) {
    const bool isStatic = gSaved.policy == Ip4Config2PolicyStatic;
    const EFI_IPv4_ADDRESS* station = gSaved.info != nullptr ? &gSaved.info->StationAddress : nullptr;
    if (isStatic && station != nullptr && station->Addr[0] == 0 && station->Addr[1] == 0 && station->Addr[2] == 0 &&
        station->Addr[3] == 0) {
      // Static without an address: DHCP and back clears the recovery's fixed settings.
      static_cast<void>(SetPolicy(config, Ip4Config2PolicyDhcp));
      static_cast<void>(SetPolicy(config, Ip4Config2PolicyStatic));
    } else {
      static_cast<void>(SetPolicy(config, gSaved.policy));
      if (isStatic) {
        if (gSaved.info != nullptr) {
          EFI_IP4_CONFIG2_MANUAL_ADDRESS manual{gSaved.info->StationAddress, gSaved.info->SubnetMask};
          static_cast<void>(config->SetData(config, Ip4Config2DataTypeManualAddress, sizeof manual, &manual));
        }
        if (gSaved.gatewaySize != 0) {
          static_cast<void>(config->SetData(config, Ip4Config2DataTypeGateway, gSaved.gatewaySize, gSaved.gateway));
        }
        if (gSaved.dnsSize != 0) {
          static_cast<void>(config->SetData(config, Ip4Config2DataTypeDnsServer, gSaved.dnsSize, gSaved.dns));
        }
      }
    }
  }
  ForgetSaved();
}

}  // namespace

void SetNetworkConfigBackupSuppressed(bool suppressed) {
  UINT8 one = 1;
  // Deleting a variable that is not there is not an error here.
  static_cast<void>(gRT->SetVariable(const_cast<CHAR16*>(u"SuppressNetworkConfigBackup"),
                                     &gZkNetworkConfigBackupVariableGuid, kBsRt, suppressed ? 1 : 0,
                                     suppressed ? &one : nullptr));
}

EFI_STATUS ConfigureRecoveryInterface(EFI_HANDLE interfaceHandle) {
  InterfaceServices services{};
  EFI_STATUS status = FindInterfaceServices(interfaceHandle, &services);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = LocateDownload();
  if (EFI_ERROR(status)) {
    return status;
  }
  // A second configuration before a restoration keeps what the interface had at first; another
  // card's settings are put back before this one's are saved.
  if (gSaved.policy == kNothingSaved || gSaved.config != services.config) {
    PutBackSaved();
    SaveSettings(services.config);
  }
  UINT8 mode = 0;
  status = ReadByteOption(DOWNLOAD_OPTION_ADDRESSING_MODE, &mode);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_IPv4_ADDRESS address{};
  EFI_IPv4_ADDRESS mask{};
  EFI_IPv4_ADDRESS gateway{};
  if (mode == 1) {
    status = ReadFixedOptions(&address, &mask, &gateway);
  } else if (mode != 0) {
    status = services.store->GetAddressSettings(services.store, &address, &mask, &gateway);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  status = ApplyAddresses(services.config, mode, address, mask, gateway);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (mode == 0) {
    HandOverDnsServers(services.store);
  }
  static_cast<void>(services.store->SettingsApplied(services.store));
  return EFI_SUCCESS;
}

EFI_STATUS RestoreRecoveryNetwork() {
  SetNetworkConfigBackupSuppressed(true);
  PutBackSaved();
  SetNetworkConfigBackupSuppressed(false);
  static_cast<void>(SetPcd64(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_INTERFACE_HANDLE, 0));
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
