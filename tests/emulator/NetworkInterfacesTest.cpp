// The emulated network interfaces as a driver sees them: IPv4 Config2 that reads back what was
// set and refuses what the platform driver refuses, its data-change events, managed-network
// children, the media state over virtual time and through the wireless service, and the
// scenario's mistakes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/core/ScenarioError.h"
#include "emulator/network/NetworkInterfaces.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/protocol/AdapterInformation.h"
#include "platform/uefi/protocol/Ip4Config2.h"
#include "platform/uefi/protocol/ManagedNetwork.h"
#include "platform/vendor/NetworkServiceProtocols.h"

namespace zkemu {
namespace {

class NetworkInterfacesTest : public testing::BootFixture {
 protected:
  void Start(const std::string& interfaces, bool wireless = false) {
    AddService("network", "{interfaces: [" + interfaces + "]}");
    if (wireless) {
      AddService("wireless-connect");
    }
    plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so"};
    Boot();
    network_ = FindService<NetworkService>("network");
  }
  template <typename T>
  T* On(const std::string& name, const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(network_->Find(name)->handle(), const_cast<EFI_GUID*>(&guid), &interface),
              EFI_SUCCESS);
    return static_cast<T*>(interface);
  }
  EFI_IP4_CONFIG2_PROTOCOL* Config(const std::string& name = "eth0") {
    return On<EFI_IP4_CONFIG2_PROTOCOL>(name, gEfiIp4Config2ProtocolGuid);
  }
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE type, std::vector<uint8_t> data) {
    return Config()->SetData(Config(), type, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE type, std::vector<uint8_t>* data) {
    UINTN size = 0;
    EFI_STATUS status = Config()->GetData(Config(), type, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
      return status;
    }
    data->assign(size, 0);
    return Config()->GetData(Config(), type, &size, data->data());
  }
  EFI_STATUS MediaState(const std::string& name, EFI_STATUS* state) {
    auto* adapter = On<EFI_ADAPTER_INFORMATION_PROTOCOL>(name, gEfiAdapterInformationProtocolGuid);
    void* block = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = adapter->GetInformation(adapter, &gEfiAdapterInfoMediaStateGuid, &block, &size);
    if (!EFI_ERROR(status)) {
      EXPECT_EQ(size, sizeof(EFI_ADAPTER_INFO_MEDIA_STATE));
      *state = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE*>(block)->MediaState;
      BS()->FreePool(block);
    }
    return status;
  }

  NetworkService* network_ = nullptr;
};

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}
std::vector<uint8_t> Addresses(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST_F(NetworkInterfacesTest, Ip4ConfigReadsBackWhatWasSetAndRefusesWhatThePlatformRefuses) {
  Start("{name: eth0, dhcp: {address: 10.0.2.15, mask: 255.255.255.0, gateway: 10.0.2.2}}");
  const std::vector<uint8_t> manual = {192, 168, 1, 10, 255, 255, 255, 0};
  struct Step {
    const char* name;
    EFI_IP4_CONFIG2_DATA_TYPE type;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  const Step steps[] = {
      {"address under DHCP", Ip4Config2DataTypeManualAddress, manual, EFI_WRITE_PROTECTED},
      {"gateway under DHCP", Ip4Config2DataTypeGateway, {192, 168, 1, 1}, EFI_WRITE_PROTECTED},
      {"interface information", Ip4Config2DataTypeInterfaceInfo, std::vector<uint8_t>(128), EFI_WRITE_PROTECTED},
      {"policy of two bytes", Ip4Config2DataTypePolicy, {0, 0}, EFI_BAD_BUFFER_SIZE},
      {"policy out of range", Ip4Config2DataTypePolicy, U32(2), EFI_INVALID_PARAMETER},
      {"static policy", Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic), EFI_SUCCESS},
      {"mask not contiguous",
       Ip4Config2DataTypeManualAddress,
       {192, 168, 1, 10, 255, 0, 255, 0},
       EFI_INVALID_PARAMETER},
      {"broadcast address",
       Ip4Config2DataTypeManualAddress,
       {192, 168, 1, 255, 255, 255, 255, 0},
       EFI_INVALID_PARAMETER},
      {"address of seven bytes",
       Ip4Config2DataTypeManualAddress,
       {192, 168, 1, 10, 255, 255, 255},
       EFI_BAD_BUFFER_SIZE},
      {"manual address", Ip4Config2DataTypeManualAddress, manual, EFI_SUCCESS},
      {"gateway 0.0.0.0", Ip4Config2DataTypeGateway, {0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"gateway of three bytes", Ip4Config2DataTypeGateway, {192, 168, 1}, EFI_BAD_BUFFER_SIZE},
      {"gateway", Ip4Config2DataTypeGateway, {192, 168, 1, 1}, EFI_SUCCESS},
      {"two DNS servers", Ip4Config2DataTypeDnsServer, Addresses({{10, 0, 0, 1}, {10, 0, 0, 2}}), EFI_SUCCESS},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Set(s.type, s.data), s.expected);
  }
  std::vector<uint8_t> data;
  ASSERT_EQ(Get(Ip4Config2DataTypeManualAddress, &data), EFI_SUCCESS);
  EXPECT_EQ(data, manual);
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Addresses({{10, 0, 0, 1}, {10, 0, 0, 2}}));
  // The interface information: the manual address in force, its route table after the record.
  ASSERT_EQ(Get(Ip4Config2DataTypeInterfaceInfo, &data), EFI_SUCCESS);
  ASSERT_EQ(data.size(), sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 2 * sizeof(EFI_IP4_ROUTE_TABLE));
  const auto* info = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(data.data());
  EXPECT_EQ(std::vector<uint8_t>(info->StationAddress.Addr, info->StationAddress.Addr + 4),
            (std::vector<uint8_t>{192, 168, 1, 10}));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(info->RouteTable), data.data() + sizeof *info);
  EXPECT_EQ(info->RouteTable[1].GatewayAddress.Addr[3], 1);

  // Back to DHCP: the static settings go with the static policy.
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, &data), EFI_NOT_FOUND);
  ASSERT_EQ(Get(Ip4Config2DataTypeGateway, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{10, 0, 2, 2})) << "the DHCP server's gateway";
  EXPECT_EQ(network_->Find("eth0")->Describe(), "eth0: DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS none");
}

TEST_F(NetworkInterfacesTest, DataChangeEventsFireOnChangesOnly) {
  Start("{name: eth0}");
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypePolicy, event), EFI_SUCCESS);
  EXPECT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypePolicy, event), EFI_ACCESS_DENIED);
  EXPECT_EQ(Config()->RegisterDataNotify(Config(), Ip4Config2DataTypeMaximum, event), EFI_UNSUPPORTED);

  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(event), EFI_NOT_READY) << "the same policy again is no change";
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic)), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(event), EFI_SUCCESS);

  ASSERT_EQ(Config()->UnregisterDataNotify(Config(), Ip4Config2DataTypePolicy, event), EFI_SUCCESS);
  EXPECT_EQ(Config()->UnregisterDataNotify(Config(), Ip4Config2DataTypePolicy, event), EFI_NOT_FOUND);
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(event), EFI_NOT_READY);
  BS()->CloseEvent(event);
}

TEST_F(NetworkInterfacesTest, ServiceBindingChildrenCarryTheModeData) {
  Start("{name: eth0, mac: '52:54:00:aa:bb:cc', cable: false}, {name: eth1, media-present-supported: false}");
  for (const char* name : {"eth0", "eth1"}) {
    SCOPED_TRACE(name);
    auto* binding = On<EFI_SERVICE_BINDING_PROTOCOL>(name, gEfiManagedNetworkServiceBindingProtocolGuid);
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    void* interface = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(child, const_cast<EFI_GUID*>(&gEfiManagedNetworkProtocolGuid), &interface),
              EFI_SUCCESS);
    auto* managed = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(interface);
    EFI_SIMPLE_NETWORK_MODE mode{};
    EXPECT_EQ(managed->GetModeData(managed, nullptr, &mode), EFI_NOT_STARTED);
    EXPECT_EQ(mode.MediaPresentSupported, std::string(name) == "eth0" ? TRUE : FALSE);
    EXPECT_EQ(mode.MediaPresent, FALSE);
    EXPECT_EQ(network_->Find(name)->Children(), 1u);
    // Only its own children can be destroyed.
    EXPECT_EQ(binding->DestroyChild(binding, network_->Find(name)->handle()), EFI_UNSUPPORTED);
    ASSERT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
    EXPECT_EQ(network_->Find(name)->Children(), 0u);
    EXPECT_NE(BS()->HandleProtocol(child, const_cast<EFI_GUID*>(&gEfiManagedNetworkProtocolGuid), &interface),
              EFI_SUCCESS);
  }
  EXPECT_EQ(network_->Find("eth0")->description().mac[5], 0xCC);
}

TEST_F(NetworkInterfacesTest, MediaFollowsTheCableOverVirtualTimeAndTheWirelessConnection) {
  Start(
      "{name: eth0, cable: false, cable-changes: [{at-ms: 3000, present: true}, {at-ms: 8000, present: false}]},"
      " {name: wlan0, wireless: true}",
      true);
  const struct {
    uint64_t atMs;
    EFI_STATUS state;
  } timeline[] = {
      {0, EFI_NO_MEDIA}, {2999, EFI_NO_MEDIA}, {3000, EFI_SUCCESS}, {7999, EFI_SUCCESS}, {8000, EFI_NO_MEDIA}};
  const uint64_t start = machine.clock().NowUs();
  for (const auto& point : timeline) {
    SCOPED_TRACE(point.atMs);
    BS()->Stall(start + point.atMs * 1000 - machine.clock().NowUs());
    EFI_STATUS state = EFI_SUCCESS;
    ASSERT_EQ(MediaState("eth0", &state), EFI_SUCCESS);
    EXPECT_EQ(state, point.state);
  }
  EFI_STATUS state = EFI_SUCCESS;
  ASSERT_EQ(MediaState("wlan0", &state), EFI_SUCCESS);
  EXPECT_EQ(state, EFI_NO_MEDIA);
  void* interface = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gWirelessConnectProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* wireless = static_cast<WirelessConnectProtocol*>(interface);
  UINT64 context = 0;
  ASSERT_EQ(wireless->Connect(&context, FALSE), EFI_SUCCESS);
  ASSERT_EQ(MediaState("wlan0", &state), EFI_SUCCESS);
  EXPECT_EQ(state, EFI_SUCCESS);
  ASSERT_EQ(wireless->Slot2(), EFI_SUCCESS);
  ASSERT_EQ(MediaState("wlan0", &state), EFI_SUCCESS);
  EXPECT_EQ(state, EFI_NO_MEDIA);
}

TEST_F(NetworkInterfacesTest, NetworkServicesAboveTplCallbackAreFaults) {
  Start("{name: eth0}");
  ExpectFault("Ip4Config2.SetData of network interface eth0 called at TPL 16");
  const EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
  static_cast<void>(Set(Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic)));
  BS()->RestoreTPL(old);
}

TEST_F(NetworkInterfacesTest, ScenarioMistakesAreReportedWithTheirLine) {
  const char* wrong[] = {
      "{interfaces: [{name: eth0, ip4: {policy: static, address: 192.168.1, mask: 255.255.255.0}}]}",
      "{interfaces: [{name: eth0, ip4: {policy: dhcp, address: 10.0.0.2, mask: 255.0.0.0}}]}",
      "{interfaces: [{name: eth0, mac: '52:54:00'}]}",
      "{interfaces: [{name: eth0}, {name: eth0}]}",
      "{interfaces: [{name: eth0, get-data-fails: [routes]}]}",
      "{interfaces: [{name: eth0, settings-store: {dns: [1.1.1.1, 2.2.2.2, 3.3.3.3]}}]}",
      "{interfaces: [{name: eth0, cable: maybe}]}",
      "{interfaces: [{name: eth0, speed: 1000}]}",
  };
  for (const char* yaml : wrong) {
    SCOPED_TRACE(yaml);
    EXPECT_THROW(AddService("network", yaml), ScenarioError);
  }
}

}  // namespace
}  // namespace zkemu
