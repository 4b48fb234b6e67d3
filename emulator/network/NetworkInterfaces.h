// The machine's network interfaces (service "network"). Each interface is a handle with its
// device path (a MAC node, and a Wi-Fi node for a wireless card), the managed-network service
// binding whose children carry EFI_MANAGED_NETWORK_PROTOCOL, the Adapter Information protocol
// reporting the media state, IPv4 Config2 and, when the scenario gives one, the interface's
// InterfaceSettingsStoreProtocol.
//
// Settings (services: network:):
//   interfaces:
//     - name: eth0                      interface name (IPv4 Config2 interface information)
//       mac: "52:54:00:00:00:01"
//       pci-device: 3                   PCI device number in the device path (default: 2 + index)
//       wireless: false                 true: a Wi-Fi node (ssid) in the path; media only while
//                                       the wireless service has it connected
//       ssid: "lab"
//       media-present-supported: true   what the simple-network mode data says
//       cable: true                     media at the start of the boot...
//       cable-changes: [{at-ms: 20000, present: false}]   ...and when it changes (virtual time
//                                       from the start of each boot)
//       mode-data: EFI_NOT_STARTED      status of GetModeData (EFI_NOT_STARTED: not configured,
//                                       data filled; an error: nothing filled)
//       create-child: EFI_SUCCESS       status of the service binding's CreateChild
//       adapter-information: true       false: no Adapter Information on the handle (media state
//                                       then only through Simple Network)
//       simple-network: true            false: no Simple Network on the handle
//       ip4-config2: true               false: no IPv4 Config2 on the handle
//       ip4: {policy: static, address: "192.168.1.10", mask: "255.255.255.0",
//             gateway: ["192.168.1.1"], dns: ["10.0.0.1"]}
//                                       the stored settings at the first boot (default: DHCP);
//                                       kept across resets, as the platform keeps them
//       get-data-fails: [interface-info] data types whose GetData fails (EFI_DEVICE_ERROR)
//       dhcp: {address: ..., mask: ..., gateway: [...], dns: [...]}
//                                       what the link's DHCP server hands out (absent: none)
//       settings-store: {address: ..., mask: ..., gateway: ..., dns: ["10.0.0.1", "10.0.0.2"],
//                        status: {GetAddressSettings: EFI_DEVICE_ERROR}}
//
// The trace shows each interface's settings at the start of the boot ("before"), when the
// settings store is told that settings are in force ("in force"), and at the end ("after"), and
// every change made through IPv4 Config2 (kind "network").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/network/Ip4Config.h"
#include "platform/uefi/protocol/AdapterInformation.h"
#include "platform/uefi/protocol/Ip4Config2.h"
#include "platform/uefi/protocol/ManagedNetwork.h"
#include "platform/uefi/protocol/SimpleNetwork.h"
#include "platform/vendor/NetworkServiceProtocols.h"

namespace zkemu {

struct CableChange {
  uint64_t atUs;
  bool present;
};

struct StoredSettings {
  Ip4 address{};
  Ip4 mask{};
  Ip4 gateway{};
  std::vector<Ip4> dns;
  std::map<std::string, EFI_STATUS> status;  // by operation name
};

struct InterfaceDescription {
  std::string name;
  uint8_t mac[6] = {};
  uint8_t pciDevice = 0;
  bool wireless = false;
  std::string ssid;
  bool mediaPresentSupported = true;
  bool cable = true;
  std::vector<CableChange> cableChanges;
  EFI_STATUS modeData = EFI_NOT_STARTED;
  EFI_STATUS createChild = EFI_SUCCESS;
  bool adapterInformation = true;
  bool simpleNetwork = true;
  bool ip4Config2 = true;
  Ip4Settings ip4;
  std::vector<EFI_IP4_CONFIG2_DATA_TYPE> getDataFails;
  std::optional<DhcpOffer> dhcp;
  std::optional<StoredSettings> settingsStore;
};

class NetworkInterface {
 public:
  NetworkInterface(InterfaceDescription description);
  NetworkInterface(const NetworkInterface&) = delete;
  NetworkInterface& operator=(const NetworkInterface&) = delete;

  void Install(Machine& machine);
  void EndBoot();

  const InterfaceDescription& description() const { return description_; }
  EFI_HANDLE handle() const { return handle_; }
  bool MediaPresent() const;
  void SetConnected(bool connected) { connected_ = connected; }
  bool connected() const { return connected_; }
  size_t Children() const { return children_.size(); }
  const Ip4Config& ip4() const { return ip4_; }
  // "eth0: static, 192.168.1.10/255.255.255.0, gateway 192.168.1.1, DNS none"
  std::string Describe() const;

 private:
  struct Child {
    InterfaceBlock<NetworkInterface, EFI_MANAGED_NETWORK_PROTOCOL> block;
    EFI_HANDLE handle = nullptr;
  };

  static NetworkInterface* FromBinding(EFI_SERVICE_BINDING_PROTOCOL* table);
  static NetworkInterface* FromIp4(EFI_IP4_CONFIG2_PROTOCOL* table);
  static NetworkInterface* FromAdapter(EFI_ADAPTER_INFORMATION_PROTOCOL* table);
  static NetworkInterface* FromStore(InterfaceSettingsStoreProtocol* table);
  static NetworkInterface* FromManaged(EFI_MANAGED_NETWORK_PROTOCOL* table);

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE* child);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE child);
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* self, EFI_MANAGED_NETWORK_CONFIG_DATA* config,
                                       EFI_SIMPLE_NETWORK_MODE* mode);
  static EFI_STATUS EFIAPI GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* self, const EFI_GUID* type, VOID** block,
                                          UINTN* size);
  static EFI_STATUS EFIAPI SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* self, const EFI_GUID* type,
                                          const VOID* block, UINTN size);
  static EFI_STATUS EFIAPI GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* self, EFI_GUID** types, UINTN* count);
  // Simple Network: only GetStatus works (it refreshes the mode's media flag); the drivers
  // never send or receive through it.
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL* self, UINT32* interruptStatus, VOID** txBuffer);
  static EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size,
                                   VOID* data);
  static EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN* size,
                                   VOID* data);
  static EFI_STATUS EFIAPI RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type,
                                          EFI_EVENT event);
  static EFI_STATUS EFIAPI UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type,
                                            EFI_EVENT event);
  static EFI_STATUS EFIAPI GetAddressSettings(InterfaceSettingsStoreProtocol* self, EFI_IPv4_ADDRESS* address,
                                              EFI_IPv4_ADDRESS* mask, EFI_IPv4_ADDRESS* gateway);
  static EFI_STATUS EFIAPI GetDnsSettings(InterfaceSettingsStoreProtocol* self, UINT8* hasSecond,
                                          EFI_IPv4_ADDRESS* first, EFI_IPv4_ADDRESS* second);
  static EFI_STATUS EFIAPI SettingsApplied(InterfaceSettingsStoreProtocol* self);

  // Services of the network stack run at TPL_CALLBACK and below.
  void CheckTpl(const char* operation);
  void FillMode(EFI_SIMPLE_NETWORK_MODE* mode) const;
  void Record(const std::string& phase, const std::string& summary, std::map<std::string, std::string> fields = {});
  EFI_STATUS StoreStatus(const char* operation) const;

  InterfaceDescription description_;
  Ip4Config ip4_;
  bool connected_ = false;
  Machine* machine_ = nullptr;
  uint64_t bootStartUs_ = 0;
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint8_t> path_;
  InterfaceBlock<NetworkInterface, EFI_SERVICE_BINDING_PROTOCOL> binding_{};
  InterfaceBlock<NetworkInterface, EFI_ADAPTER_INFORMATION_PROTOCOL> adapter_{};
  InterfaceBlock<NetworkInterface, EFI_SIMPLE_NETWORK_PROTOCOL> network_{};
  EFI_SIMPLE_NETWORK_MODE networkMode_{};
  InterfaceBlock<NetworkInterface, EFI_IP4_CONFIG2_PROTOCOL> config_{};
  InterfaceBlock<NetworkInterface, InterfaceSettingsStoreProtocol> store_{};
  std::vector<std::unique_ptr<Child>> children_;
  std::map<EFI_IP4_CONFIG2_DATA_TYPE, std::vector<EFI_EVENT>> notify_;
};

class NetworkService : public Service {
 public:
  ~NetworkService() override;
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  std::vector<std::unique_ptr<NetworkInterface>>& interfaces() { return interfaces_; }
  NetworkInterface* Find(const std::string& name);
  // The service of the boot now running (for the wireless stand-in), or null.
  static NetworkService* Active() { return active_; }

 private:
  static inline NetworkService* active_ = nullptr;
  std::vector<std::unique_ptr<NetworkInterface>> interfaces_;
};

}  // namespace zkemu
