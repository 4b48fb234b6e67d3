/*
 * Emulates network interfaces for a firmware machine, each as one handle carrying UEFI protocol
 * tables. NetworkService::Configure turns scenario YAML into interface descriptions, and Install
 * publishes the tables at the start of a boot. A call then arrives with a table pointer, which a
 * From method turns back into its NetworkInterface; most answers come from the description, while
 * IPv4 data goes through ip4_. MediaPresent is the shared source for every report of the link
 * state and decides whether DHCP applies. Install must run before any protocol call, since it sets
 * machine_, which the handlers use.
 */
#include "emulator/network/NetworkInterfaces.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/DevicePath.h"

namespace zkemu {
namespace {

// Each kind of table has its own signature. It is stored in the block next to the table when that
// is set up, and the same constant goes to ServiceFrom when a call comes in, so the two uses must
// be changed together.
constexpr uint64_t kBindingSignature = 0x4E49424E504D4E31ull;  // "1NMPNBIN"
constexpr uint64_t kManagedSignature = 0x5057544E44474D31ull;
constexpr uint64_t kAdapterSignature = 0x4F464E4950414131ull;
constexpr uint64_t kConfigSignature = 0x3247464E43345031ull;
constexpr uint64_t kStoreSignature = 0x45524F5453544E31ull;
constexpr uint64_t kNetworkSignature = 0x4B524F5754454E31ull;

// One body for every operation that is not emulated. The template arguments spell out the
// parameters after the protocol pointer, so that each instance has exactly the function type its
// table slot needs.
template <typename... Args>
EFI_STATUS EFIAPI SimpleNetworkUnsupported(EFI_SIMPLE_NETWORK_PROTOCOL*, Args...) {
  return EFI_UNSUPPORTED;
}

// These names serve the trace and the scenario alike: ReadDataType looks for its type by comparing
// against them, so renaming one changes what get-data-fails accepts.
const char* DataTypeName(EFI_IP4_CONFIG2_DATA_TYPE type) {
  switch (type) {
    case Ip4Config2DataTypeInterfaceInfo:
      return "interface-info";
    case Ip4Config2DataTypeClientId:
      return "client-id";
    case Ip4Config2DataTypePolicy:
      return "policy";
    case Ip4Config2DataTypeManualAddress:
      return "manual-address";
    case Ip4Config2DataTypeGateway:
      return "gateway";
    case Ip4Config2DataTypeDnsServer:
      return "dns";
    default:
      return "unknown";
  }
}

// What a SetData carried, for the trace.
std::string DataText(EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, const void* data) {
  if (data == nullptr || size == 0) {
    return "(cleared)";
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // SetData traces refused data as well, so neither the size nor the policy value can be taken as
  // valid here; an unknown policy is printed as its number.
  if (type == Ip4Config2DataTypePolicy && size == 4) {
    UINT32 policy = 0;
    std::memcpy(&policy, data, 4);
    return policy == Ip4Config2PolicyStatic ? "static"
           : policy == Ip4Config2PolicyDhcp ? "DHCP"
                                            : std::to_string(policy);
  }
  std::string out;
  for (UINTN i = 0; i + 4 <= size; i += 4) {
    Ip4 a{};
    std::memcpy(&a, bytes + i, 4);
    out += (out.empty() ? "" : type == Ip4Config2DataTypeManualAddress ? "/" : ",") + FormatIp4(a);
  }
  return out.empty() ? std::to_string(size) + " bytes" : out;
}

Ip4 ReadIp4(const YAML::Node& node) {
  const std::string text = ReadString(node);
  const std::optional<Ip4> address = ParseIp4(text);
  if (!address) {
    FailAt(node, "'" + text + "' is not an IPv4 address (a.b.c.d)");
  }
  // Relies on FailAt not returning, as address is empty on that path.
  return *address;
}

// A missing key gives an empty list and a single value a list of one, so a scenario can write one
// gateway without brackets.
std::vector<Ip4> ReadIp4List(const YAML::Node& node) {
  std::vector<Ip4> out;
  if (!node) {
    return out;
  }
  if (!node.IsSequence()) {
    out.push_back(ReadIp4(node));
    return out;
  }
  for (const YAML::Node& item : node) {
    out.push_back(ReadIp4(item));
  }
  return out;
}

EFI_IP4_CONFIG2_DATA_TYPE ReadDataType(const YAML::Node& node) {
  const std::string name = ReadString(node);
  for (UINT32 t = 0; t < Ip4Config2DataTypeMaximum; ++t) {
    if (name == DataTypeName(static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(t))) {
      return static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(t);
    }
  }
  FailAt(node, "unknown IPv4 configuration data '" + name +
                   "' (interface-info, client-id, policy, manual-address, gateway, dns)");
}

InterfaceDescription ReadInterface(const YAML::Node& item, size_t index) {
  CheckKeys(item,
            {"name", "mac", "pci-device", "wireless", "ssid", "media-present-supported", "cable", "cable-changes",
             "mode-data", "create-child", "adapter-information", "simple-network", "ip4-config2", "ip4",
             "get-data-fails", "dhcp", "settings-store"},
            "a network interface");
  InterfaceDescription description;
  description.name = StringOr(item, "name", "eth" + std::to_string(index));
  // The default address ends in the index plus one, so the first interface gets 52:54:00:00:00:01
  // and the second 52:54:00:00:00:02.
  const std::vector<uint8_t> mac =
      item["mac"] ? ReadHex(item["mac"]) : std::vector<uint8_t>{0x52, 0x54, 0x00, 0x00, 0x00, uint8_t(index + 1)};
  if (mac.size() != 6) {
    FailAt(item["mac"], "a MAC address has 6 bytes");
  }
  std::copy(mac.begin(), mac.end(), description.mac);
  description.pciDevice = static_cast<uint8_t>(UintOr(item, "pci-device", 2 + index, 31));
  description.wireless = BoolOr(item, "wireless", false);
  description.ssid = StringOr(item, "ssid", description.wireless ? "recovery" : "");
  // Install copies the SSID into the fixed 32-byte field of the Wi-Fi device path node, so a
  // longer one must be stopped here.
  if (description.ssid.size() > 32) {
    FailAt(item["ssid"], "an SSID has at most 32 bytes");
  }
  description.mediaPresentSupported = BoolOr(item, "media-present-supported", true);
  description.cable = BoolOr(item, "cable", !description.wireless);
  if (const YAML::Node changes = item["cable-changes"]) {
    RequireSequence(changes, "cable-changes");
    for (const YAML::Node& c : changes) {
      CheckKeys(c, {"at-ms", "present"}, "a cable change");
      RequireKeys(c, {"at-ms", "present"}, "a cable change");
      // The limit of UINT64_MAX / 1000 keeps the conversion from milliseconds to microseconds from
      // overflowing.
      description.cableChanges.push_back({ReadUint(c["at-ms"], UINT64_MAX / 1000) * 1000, ReadBool(c["present"])});
    }
    // MediaPresent lets the last change that has come due win, which needs ascending times. The
    // sort is stable so that of two changes at the same time the one written later in the scenario
    // decides.
    std::stable_sort(description.cableChanges.begin(), description.cableChanges.end(),
                     [](const CableChange& a, const CableChange& b) { return a.atUs < b.atUs; });
  }
  // The default is what a managed network child answers before it is configured; GetModeData still
  // fills its outputs for this status.
  description.modeData = StatusOr(item, "mode-data", EFI_NOT_STARTED);
  description.createChild = StatusOr(item, "create-child", EFI_SUCCESS);
  description.adapterInformation = BoolOr(item, "adapter-information", true);
  description.simpleNetwork = BoolOr(item, "simple-network", true);
  description.ip4Config2 = BoolOr(item, "ip4-config2", true);
  if (const YAML::Node ip4 = item["ip4"]) {
    CheckKeys(ip4, {"policy", "address", "mask", "gateway", "dns"}, "ip4");
    const std::string policy = StringOr(ip4, "policy", "dhcp");
    if (policy != "dhcp" && policy != "static") {
      FailAt(ip4["policy"], "policy is dhcp or static");
    }
    description.ip4.policy = policy == "static" ? Ip4Config2PolicyStatic : Ip4Config2PolicyDhcp;
    if (ip4["address"] || ip4["mask"]) {
      // Giving either the address or the mask makes both mandatory, since they are stored as one
      // record.
      RequireKeys(ip4, {"address", "mask"}, "ip4");
      description.ip4.manual = EFI_IP4_CONFIG2_MANUAL_ADDRESS{ReadIp4(ip4["address"]), ReadIp4(ip4["mask"])};
    }
    description.ip4.gateways = ReadIp4List(ip4["gateway"]);
    description.ip4.dns = ReadIp4List(ip4["dns"]);
    // Keeps the rule that Ip4Config::Set enforces at run time, where a change to DHCP drops all
    // static settings, so a scenario cannot start from a state that no call could produce.
    if (description.ip4.policy == Ip4Config2PolicyDhcp &&
        (description.ip4.manual || !description.ip4.gateways.empty() || !description.ip4.dns.empty())) {
      FailAt(ip4, "addresses, gateways and DNS servers are kept only under the static policy");
    }
  }
  if (const YAML::Node fails = item["get-data-fails"]) {
    RequireSequence(fails, "get-data-fails");
    for (const YAML::Node& f : fails) {
      description.getDataFails.push_back(ReadDataType(f));
    }
  }
  if (const YAML::Node dhcp = item["dhcp"]) {
    CheckKeys(dhcp, {"address", "mask", "gateway", "dns"}, "dhcp");
    RequireKeys(dhcp, {"address", "mask"}, "dhcp");
    description.dhcp = DhcpOffer{ReadIp4(dhcp["address"]), ReadIp4(dhcp["mask"]), ReadIp4List(dhcp["gateway"]),
                                 ReadIp4List(dhcp["dns"])};
  }
  if (const YAML::Node store = item["settings-store"]) {
    CheckKeys(store, {"address", "mask", "gateway", "dns", "status"}, "settings-store");
    StoredSettings s;
    if (store["address"])
      s.address = ReadIp4(store["address"]);
    if (store["mask"])
      s.mask = ReadIp4(store["mask"]);
    if (store["gateway"])
      s.gateway = ReadIp4(store["gateway"]);
    s.dns = ReadIp4List(store["dns"]);
    // GetDnsSettings has room for a first and a second server only.
    if (s.dns.size() > 2) {
      FailAt(store["dns"], "the settings store keeps at most two DNS servers");
    }
    if (const YAML::Node status = store["status"]) {
      // These keys are the operation names that the store's handlers pass to StoreStatus, so the
      // spelling has to match on both sides. An operation without an entry succeeds.
      CheckKeys(status, {"GetAddressSettings", "GetDnsSettings", "SettingsApplied"}, "settings-store status");
      for (const auto& entry : status) {
        s.status[ReadString(entry.first)] = ReadStatus(entry.second);
      }
    }
    description.settingsStore = std::move(s);
  }
  return description;
}

}  // namespace

// The parameter has been moved from by the time ip4_ is built, so ip4_ reads the member instead.
// That needs description_ to be declared before ip4_ in the class.
NetworkInterface::NetworkInterface(InterfaceDescription description)
    : description_(std::move(description)), ip4_(description_.ip4) {
  ip4_.SetDhcp(description_.dhcp);
}

// A wireless interface follows connected_ and ignores the cable settings. A wired one starts from
// the cable setting and applies each change that is due. With the cable in, a removal at 500 ms
// and a return at 2000 ms, the state after 1 s is absent: 500000 <= 1000000 holds, 2000000 <=
// 1000000 does not. Before the first Install the elapsed time counts as 0.
bool NetworkInterface::MediaPresent() const {
  if (description_.wireless) {
    return connected_;
  }
  bool present = description_.cable;
  const uint64_t sinceStart = machine_ != nullptr ? machine_->clock().NowUs() - bootStartUs_ : 0;
  for (const CableChange& c : description_.cableChanges) {
    if (c.atUs <= sinceStart) {
      present = c.present;
    }
  }
  return present;
}

std::string NetworkInterface::Describe() const { return description_.name + ": " + ip4_.Describe(MediaPresent()); }

// Starts a boot: forgets the handle, children and events of the previous one, then builds the
// tables anew. ip4_ is deliberately not touched, so settings made in one boot are still there in
// the next. The blocks, path_ and networkMode_ are members because the machine is given pointers
// into them, which have to stay valid for the whole boot.
void NetworkInterface::Install(Machine& machine) {
  // Machine and start time come first, because MediaPresent measures cable changes from them and
  // both FillMode and the closing Record depend on it.
  machine_ = &machine;
  bootStartUs_ = machine.clock().NowUs();
  handle_ = nullptr;
  connected_ = false;
  children_.clear();
  notify_.clear();

  MAC_ADDR_DEVICE_PATH mac{};
  std::memcpy(mac.MacAddress, description_.mac, 6);
  mac.IfType = 1;
  std::vector<uint8_t> macNode =
      devpath::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, reinterpret_cast<const uint8_t*>(&mac) + sizeof(mac.Header),
                    sizeof mac - sizeof mac.Header);
  std::vector<uint8_t> wifiNode;
  if (description_.wireless) {
    WIFI_DEVICE_PATH wifi{};
    // The record is zeroed, so an SSID shorter than the field is padded with zeros, and the node
    // always carries the full field.
    std::memcpy(wifi.SSId, description_.ssid.data(), description_.ssid.size());
    wifiNode = devpath::Node(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, wifi.SSId, sizeof wifi.SSId);
  }
  path_ =
      devpath::Join({devpath::AcpiRoot(), devpath::Pci(description_.pciDevice, 0), macNode, wifiNode, devpath::End()});
  // handle_ is null here, so this first installation creates the handle. The later ones pass the
  // same variable and add their protocols to that handle.
  machine.InstallProtocol(&handle_, gEfiDevicePathProtocolGuid, path_.data());

  // The handlers are placed by position, so their order has to follow the members of the
  // protocol's table; the same goes for the adapter, config and store blocks below.
  binding_ = {kBindingSignature, {CreateChild, DestroyChild}, this};
  machine.InstallProtocol(&handle_, gEfiManagedNetworkServiceBindingProtocolGuid, &binding_.table);
  if (description_.adapterInformation) {
    adapter_ = {kAdapterSignature, {GetInformation, SetInformation, GetSupportedTypes}, this};
    machine.InstallProtocol(&handle_, gEfiAdapterInformationProtocolGuid, &adapter_.table);
  }
  if (description_.simpleNetwork) {
    network_.signature = kNetworkSignature;
    network_.owner = this;
    EFI_SIMPLE_NETWORK_PROTOCOL& t = network_.table;
    // Clearing first removes whatever an earlier boot left in the table before the slots are
    // filled again.
    t = {};
    t.Revision = 0x00010000;
    t.Start = SimpleNetworkUnsupported<>;
    t.Stop = SimpleNetworkUnsupported<>;
    t.Initialize = SimpleNetworkUnsupported<UINTN, UINTN>;
    t.Reset = SimpleNetworkUnsupported<BOOLEAN>;
    t.Shutdown = SimpleNetworkUnsupported<>;
    t.ReceiveFilters = SimpleNetworkUnsupported<UINT32, UINT32, BOOLEAN, UINTN, EFI_MAC_ADDRESS*>;
    t.StationAddress = SimpleNetworkUnsupported<BOOLEAN, EFI_MAC_ADDRESS*>;
    t.Statistics = SimpleNetworkUnsupported<BOOLEAN, UINTN*, EFI_NETWORK_STATISTICS*>;
    t.MCastIpToMac = SimpleNetworkUnsupported<BOOLEAN, EFI_IP_ADDRESS*, EFI_MAC_ADDRESS*>;
    t.NvData = SimpleNetworkUnsupported<BOOLEAN, UINTN, UINTN, VOID*>;
    t.GetStatus = GetStatus;
    t.Transmit = SimpleNetworkUnsupported<UINTN, UINTN, VOID*, EFI_MAC_ADDRESS*, EFI_MAC_ADDRESS*, UINT16*>;
    t.Receive = SimpleNetworkUnsupported<UINTN*, UINTN*, VOID*, EFI_MAC_ADDRESS*, EFI_MAC_ADDRESS*, UINT16*>;
    FillMode(&networkMode_);
    // Callers read the mode through this pointer without a call, so they see the media state as of
    // this moment until GetStatus refreshes it.
    t.Mode = &networkMode_;
    machine.InstallProtocol(&handle_, gEfiSimpleNetworkProtocolGuid, &t);
  }
  if (description_.ip4Config2) {
    config_ = {kConfigSignature, {SetData, GetData, RegisterNotify, UnregisterNotify}, this};
    machine.InstallProtocol(&handle_, gEfiIp4Config2ProtocolGuid, &config_.table);
  }
  if (description_.settingsStore) {
    store_ = {kStoreSignature, {GetAddressSettings, GetDnsSettings, SettingsApplied}, this};
    machine.InstallProtocol(&handle_, gInterfaceSettingsStoreProtocolGuid, &store_.table);
  }
  Record("before", description_.name + " before: " + ip4_.Describe(MediaPresent()));
}

// Traces the configuration at the end of the boot together with the number of children that were
// created and not destroyed. An interface that was never installed has no machine to record to and
// is skipped.
void NetworkInterface::EndBoot() {
  if (machine_ == nullptr) {
    return;
  }
  // The boot's handles stay until the next boot starts, so a test can still call them.
  Record("after", description_.name + " after: " + ip4_.Describe(MediaPresent()),
         {{"children", std::to_string(children_.size())}});
}

// The map is taken by value and completed here; an entry of the caller under "interface" or
// "phase" would be overwritten. Needs machine_ to be set.
void NetworkInterface::Record(const std::string& phase, const std::string& summary,
                              std::map<std::string, std::string> fields) {
  fields["interface"] = description_.name;
  fields["phase"] = phase;
  machine_->trace().Record({0, 0, 0, TraceKind::Network, "network", summary, std::move(fields)});
}

// Reports a fault for calls above TPL_CALLBACK; a call at TPL_CALLBACK itself is accepted. The
// protocol handlers call this once they know their interface, because the fault text names it.
void NetworkInterface::CheckTpl(const char* operation) {
  if (machine_->CurrentTpl() > TPL_CALLBACK) {
    machine_->Fault(std::string(operation) + " of network interface " + description_.name + " called at TPL " +
                    std::to_string(machine_->CurrentTpl()));
  }
}

// Null gives null, here and in the other From methods, which lets a handler answer a null protocol
// pointer with EFI_INVALID_PARAMETER before it touches any state.
NetworkInterface* NetworkInterface::FromBinding(EFI_SERVICE_BINDING_PROTOCOL* t) {
  return t == nullptr ? nullptr : ServiceFrom<NetworkInterface>(t, kBindingSignature);
}
NetworkInterface* NetworkInterface::FromIp4(EFI_IP4_CONFIG2_PROTOCOL* t) {
  return t == nullptr ? nullptr : ServiceFrom<NetworkInterface>(t, kConfigSignature);
}
NetworkInterface* NetworkInterface::FromAdapter(EFI_ADAPTER_INFORMATION_PROTOCOL* t) {
  return t == nullptr ? nullptr : ServiceFrom<NetworkInterface>(t, kAdapterSignature);
}
NetworkInterface* NetworkInterface::FromStore(InterfaceSettingsStoreProtocol* t) {
  return t == nullptr ? nullptr : ServiceFrom<NetworkInterface>(t, kStoreSignature);
}
// The table belongs to a child's block, but its owner field holds the interface, so a handler
// learns which interface was called and not which child.
NetworkInterface* NetworkInterface::FromManaged(EFI_MANAGED_NETWORK_PROTOCOL* t) {
  return t == nullptr ? nullptr : ServiceFrom<NetworkInterface>(t, kManagedSignature);
}

// ---- Managed network service binding and its children ----

namespace {
// As configuring is refused, a child stays unconfigured for its whole life. That is why the other
// operations below answer EFI_NOT_STARTED.
EFI_STATUS EFIAPI ChildConfigure(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_CONFIG_DATA*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ChildMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL*, BOOLEAN, EFI_IP_ADDRESS*, EFI_MAC_ADDRESS*) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI ChildGroups(EFI_MANAGED_NETWORK_PROTOCOL*, BOOLEAN, EFI_MAC_ADDRESS*) { return EFI_NOT_STARTED; }
// Transmit, Receive and Cancel share this one, as all three take a completion token.
EFI_STATUS EFIAPI ChildToken(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_COMPLETION_TOKEN*) {
  return EFI_NOT_STARTED;
}
EFI_STATUS EFIAPI ChildPoll(EFI_MANAGED_NETWORK_PROTOCOL*) { return EFI_NOT_STARTED; }
}  // namespace

// Builds a child with its own table and installs it on the caller's handle. The caller must set
// *child beforehand: a null handle asks for a new one, any other gets the protocol added. *child
// is written only after the installation succeeded.
EFI_STATUS EFIAPI NetworkInterface::CreateChild(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE* child) {
  NetworkInterface* n = FromBinding(self);
  if (n == nullptr || child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("CreateChild");
  // A failure set in the scenario comes before any allocation, so nothing has to be undone.
  if (EFI_ERROR(n->description_.createChild)) {
    return n->description_.createChild;
  }
  // Allocated on its own because the machine keeps the address of the table inside; moving the
  // pointer into children_, or growing that vector, leaves the block where it is.
  auto c = std::make_unique<Child>();
  c->block.signature = kManagedSignature;
  c->block.owner = n;
  c->block.table.GetModeData = GetModeData;
  // The drivers only read the mode data; anything else on a child is not configured.
  c->block.table.Configure = ChildConfigure;
  c->block.table.McastIpToMac = ChildMcastIpToMac;
  c->block.table.Groups = ChildGroups;
  c->block.table.Transmit = ChildToken;
  c->block.table.Receive = ChildToken;
  c->block.table.Cancel = ChildToken;
  c->block.table.Poll = ChildPoll;
  c->handle = *child;
  const EFI_STATUS status = n->machine_->InstallProtocol(&c->handle, gEfiManagedNetworkProtocolGuid, &c->block.table);
  if (EFI_ERROR(status)) {
    // The child was not yet added to children_, so it is freed on return and the interface keeps
    // no trace of it.
    return status;
  }
  *child = c->handle;
  n->children_.push_back(std::move(c));
  return EFI_SUCCESS;
}

// Finds the child by its handle and takes its protocol off before freeing it. The order matters:
// the table lives inside the child, so erasing first would leave the handle with a dangling
// pointer. If the protocol cannot be removed, the child is kept and can be destroyed later.
EFI_STATUS EFIAPI NetworkInterface::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* self, EFI_HANDLE child) {
  NetworkInterface* n = FromBinding(self);
  if (n == nullptr || child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("DestroyChild");
  auto it = std::find_if(n->children_.begin(), n->children_.end(),
                         [&](const std::unique_ptr<Child>& c) { return c->handle == child; });
  if (it == n->children_.end()) {
    return EFI_UNSUPPORTED;  // not a child of this binding
  }
  const EFI_STATUS status = n->machine_->UninstallProtocol(child, gEfiManagedNetworkProtocolGuid, &(*it)->block.table);
  if (EFI_ERROR(status)) {
    return status;
  }
  n->children_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetworkInterface::GetModeData(EFI_MANAGED_NETWORK_PROTOCOL* self,
                                                EFI_MANAGED_NETWORK_CONFIG_DATA* config,
                                                EFI_SIMPLE_NETWORK_MODE* mode) {
  NetworkInterface* n = FromManaged(self);
  if (n == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("GetModeData");
  const EFI_STATUS status = n->description_.modeData;
  // EFI_NOT_STARTED is an error code but still comes with data, as an unconfigured child can
  // report its mode. Any other error leaves both outputs untouched.
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) {
    return status;
  }
  if (config != nullptr) {
    *config = {};
  }
  if (mode != nullptr) {
    n->FillMode(mode);
  }
  return status;
}

// Describes an Ethernet interface: 6-byte addresses, a 14-byte header and 1500 bytes of payload.
// The media state is taken at the time of the call, so a caller that keeps the structure keeps an
// old answer.
void NetworkInterface::FillMode(EFI_SIMPLE_NETWORK_MODE* mode) const {
  *mode = {};
  mode->State = EfiSimpleNetworkInitialized;
  mode->HwAddressSize = 6;
  mode->MediaHeaderSize = 14;
  mode->MaxPacketSize = 1500;
  std::memcpy(mode->CurrentAddress.Addr, description_.mac, 6);
  std::memcpy(mode->PermanentAddress.Addr, description_.mac, 6);
  std::memset(mode->BroadcastAddress.Addr, 0xFF, 6);
  mode->IfType = 1;
  mode->MediaPresentSupported = description_.mediaPresentSupported ? TRUE : FALSE;
  // Without support for media detection this is FALSE even with the cable in, so a reader has to
  // look at MediaPresentSupported before drawing a conclusion from it.
  mode->MediaPresent = description_.mediaPresentSupported && MediaPresent() ? TRUE : FALSE;
}

EFI_STATUS EFIAPI NetworkInterface::GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL* self, UINT32* interruptStatus,
                                              VOID** txBuffer) {
  NetworkInterface* n = self == nullptr ? nullptr : ServiceFrom<NetworkInterface>(self, kNetworkSignature);
  if (n == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("SimpleNetwork.GetStatus");
  // The call's main effect is on the shared mode structure: a cable change that came due since
  // Install or the last GetStatus becomes visible to readers of Mode only here.
  n->networkMode_.MediaPresent = n->description_.mediaPresentSupported && n->MediaPresent() ? TRUE : FALSE;
  if (interruptStatus != nullptr) {
    *interruptStatus = 0;
  }
  // Transmit is not supported, so there is never a sent buffer to hand back.
  if (txBuffer != nullptr) {
    *txBuffer = nullptr;
  }
  return EFI_SUCCESS;
}

// ---- Adapter Information: the media state ----

EFI_STATUS EFIAPI NetworkInterface::GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* self, const EFI_GUID* type,
                                                   VOID** block, UINTN* size) {
  NetworkInterface* n = FromAdapter(self);
  if (n == nullptr || type == nullptr || block == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!(*type == gEfiAdapterInfoMediaStateGuid)) {
    return EFI_UNSUPPORTED;
  }
  auto* state =
      static_cast<EFI_ADAPTER_INFO_MEDIA_STATE*>(n->machine_->AllocateDriverPool(sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)));
  if (state == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  state->MediaState = n->MediaPresent() ? EFI_SUCCESS : EFI_NO_MEDIA;
  *block = state;
  *size = sizeof *state;
  return EFI_SUCCESS;
}

// Nothing can be set, whatever the type; only a null protocol pointer gets a different answer.
EFI_STATUS EFIAPI NetworkInterface::SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL* self, const EFI_GUID*, const VOID*,
                                                   UINTN) {
  return FromAdapter(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

// Hands out a pool copy of the list, which the caller owns. Its single entry has to match the type
// that GetInformation accepts, so a new type must be added in both places.
EFI_STATUS EFIAPI NetworkInterface::GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL* self, EFI_GUID** types,
                                                      UINTN* count) {
  NetworkInterface* n = FromAdapter(self);
  if (n == nullptr || types == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* list = static_cast<EFI_GUID*>(n->machine_->AllocateDriverPool(sizeof(EFI_GUID)));
  if (list == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *list = gEfiAdapterInfoMediaStateGuid;
  *types = list;
  *count = 1;
  return EFI_SUCCESS;
}

// ---- IPv4 Config2 ----

EFI_STATUS EFIAPI NetworkInterface::SetData(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size,
                                            VOID* data) {
  NetworkInterface* n = FromIp4(self);
  if (n == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("Ip4Config2.SetData");
  bool changed = false;
  const EFI_STATUS status = n->ip4_.Set(type, size, data, &changed);
  n->Record("set",
            n->description_.name + " SetData " + DataTypeName(type) + " " + DataText(type, size, data) + ": " +
                StatusText(status) +
                (changed             ? ""
                 : EFI_ERROR(status) ? ""
                                     : " (unchanged)"),
            {{"data", DataTypeName(type)}, {"status", StatusText(status)}});
  // Set reports a change only for types it stores, so an unknown type never reaches notify_.
  if (changed) {
    for (EFI_EVENT event : n->notify_[type]) {
      n->machine_->SystemTable()->BootServices->SignalEvent(event);
    }
  }
  return status;
}

// Follows the usual two-call pattern: a call with *size 0 and null data gets EFI_BUFFER_TOO_SMALL
// and the needed size, the second call gets the bytes. Errors from Ip4Config::Get, such as
// EFI_NOT_FOUND for an empty list, are returned before *size is looked at.
EFI_STATUS EFIAPI NetworkInterface::GetData(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN* size,
                                            VOID* data) {
  NetworkInterface* n = FromIp4(self);
  if (n == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  n->CheckTpl("Ip4Config2.GetData");
  if (std::find(n->description_.getDataFails.begin(), n->description_.getDataFails.end(), type) !=
      n->description_.getDataFails.end()) {
    return EFI_DEVICE_ERROR;
  }
  std::vector<uint8_t> bytes;
  std::u16string name(n->description_.name.begin(), n->description_.name.end());
  const EFI_STATUS status = n->ip4_.Get(type, n->MediaPresent(), name, n->description_.mac, &bytes);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Has to come before the null test on data, or a caller asking for the size with a null buffer
  // would get EFI_INVALID_PARAMETER instead.
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  // The route table lies right behind the record in the caller's buffer. Its address is known only
  // after the copy, so the pointer is set here, and stays null when there are no routes.
  if (type == Ip4Config2DataTypeInterfaceInfo) {
    auto* info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(data);
    info->RouteTable = info->RouteTableSize == 0
                           ? nullptr
                           : reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(static_cast<uint8_t*>(data) + sizeof *info);
  }
  *size = bytes.size();
  return EFI_SUCCESS;
}

// Registers an event for changes of one data type. The same event may wait on several types, but
// only once on each; a second registration gets EFI_ACCESS_DENIED. This spares UnregisterNotify
// from looking for more than one match.
EFI_STATUS EFIAPI NetworkInterface::RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type,
                                                   EFI_EVENT event) {
  NetworkInterface* n = FromIp4(self);
  if (n == nullptr || event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before notify_ is indexed with the type.
  if (type >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  std::vector<EFI_EVENT>& events = n->notify_[type];
  if (std::find(events.begin(), events.end(), event) != events.end()) {
    return EFI_ACCESS_DENIED;
  }
  events.push_back(event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetworkInterface::UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL* self, EFI_IP4_CONFIG2_DATA_TYPE type,
                                                     EFI_EVENT event) {
  NetworkInterface* n = FromIp4(self);
  // An unknown type is an invalid parameter here, whereas RegisterNotify calls it unsupported.
  if (n == nullptr || event == nullptr || type >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_EVENT>& events = n->notify_[type];
  auto it = std::find(events.begin(), events.end(), event);
  if (it == events.end()) {
    return EFI_NOT_FOUND;
  }
  events.erase(it);
  return EFI_SUCCESS;
}

// ---- The interface's settings store ----

EFI_STATUS NetworkInterface::StoreStatus(const char* operation) const {
  auto it = description_.settingsStore->status.find(operation);
  return it == description_.settingsStore->status.end() ? EFI_SUCCESS : it->second;
}

// Returns the stored addresses as the scenario gave them, independent of what ip4_ has in force.
// On a scripted error the outputs keep their old contents. The call is traced either way, except
// when an argument is null.
EFI_STATUS EFIAPI NetworkInterface::GetAddressSettings(InterfaceSettingsStoreProtocol* self, EFI_IPv4_ADDRESS* address,
                                                       EFI_IPv4_ADDRESS* mask, EFI_IPv4_ADDRESS* gateway) {
  NetworkInterface* n = FromStore(self);
  if (n == nullptr || address == nullptr || mask == nullptr || gateway == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const StoredSettings& s = *n->description_.settingsStore;
  EFI_STATUS status = n->StoreStatus("GetAddressSettings");
  if (!EFI_ERROR(status)) {
    *address = s.address;
    *mask = s.mask;
    *gateway = s.gateway;
  }
  RecordCall(*n->machine_, "interface-settings-store", "GetAddressSettings",
             {{"interface", n->description_.name}, {"status", StatusText(status)}},
             n->description_.name + ": " + StatusText(status));
  return status;
}

EFI_STATUS EFIAPI NetworkInterface::GetDnsSettings(InterfaceSettingsStoreProtocol* self, UINT8* hasSecond,
                                                   EFI_IPv4_ADDRESS* first, EFI_IPv4_ADDRESS* second) {
  NetworkInterface* n = FromStore(self);
  if (n == nullptr || hasSecond == nullptr || first == nullptr || second == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const StoredSettings& s = *n->description_.settingsStore;
  EFI_STATUS status = n->StoreStatus("GetDnsSettings");
  // A scripted error takes precedence; an empty list turns only a success into EFI_NOT_FOUND,
  // which also protects the access to s.dns[0] below.
  if (!EFI_ERROR(status) && s.dns.empty()) {
    status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(status)) {
    *first = s.dns[0];
    *hasSecond = s.dns.size() > 1 ? 1 : 0;
    *second = s.dns.size() > 1 ? s.dns[1] : Ip4{};
  }
  RecordCall(*n->machine_, "interface-settings-store", "GetDnsSettings",
             {{"interface", n->description_.name}, {"status", StatusText(status)}},
             n->description_.name + ": " + StatusText(status));
  return status;
}

// Changes no settings. It marks the moment in the trace: after the call itself, the configuration
// then in force is recorded, even when the scripted status is an error.
EFI_STATUS EFIAPI NetworkInterface::SettingsApplied(InterfaceSettingsStoreProtocol* self) {
  NetworkInterface* n = FromStore(self);
  if (n == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = n->StoreStatus("SettingsApplied");
  RecordCall(*n->machine_, "interface-settings-store", "SettingsApplied",
             {{"interface", n->description_.name}, {"status", StatusText(status)}},
             n->description_.name + ": " + StatusText(status));
  n->Record("in-force", n->description_.name + " in force: " + n->ip4_.Describe(n->MediaPresent()));
  return status;
}

// ---- The service ----

void NetworkService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"interfaces"}, "network");
  interfaces_.clear();
  if (!s || s.IsNull() || !s["interfaces"]) {
    return;
  }
  RequireSequence(s["interfaces"], "network.interfaces");
  size_t index = 0;
  for (const YAML::Node& item : s["interfaces"]) {
    InterfaceDescription description = ReadInterface(item, index++);
    // Default names count as well: if the first item is named eth1 and the second has no name, the
    // second also becomes eth1 and is refused.
    if (Find(description.name) != nullptr) {
      FailAt(item, "network interface " + description.name + " is given twice");
    }
    // Held by pointer so that an interface keeps its address while the vector grows; its blocks
    // store that address as their owner.
    interfaces_.push_back(std::make_unique<NetworkInterface>(std::move(description)));
  }
}

// The service installed last becomes the active one, and its interfaces are published in scenario
// order.
void NetworkService::Install(Machine& machine) {
  active_ = this;
  for (auto& i : interfaces_) {
    i->Install(machine);
  }
}

void NetworkService::EndBoot(Machine&) {
  for (auto& i : interfaces_) {
    i->EndBoot();
  }
}

// Clears active_ only if it still points here, so destroying an older service does not unset a
// newer one that has been installed since.
NetworkService::~NetworkService() {
  if (active_ == this) {
    active_ = nullptr;
  }
}

// Returns null for an unknown name. The pointer belongs to the service and is valid until the next
// Configure drops the interfaces.
NetworkInterface* NetworkService::Find(const std::string& name) {
  for (auto& i : interfaces_) {
    if (i->description().name == name) {
      return i.get();
    }
  }
  return nullptr;
}

ZKEMU_REGISTER_SERVICE("network", NetworkService);

}  // namespace zkemu
