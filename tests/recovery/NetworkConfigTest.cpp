// The recovery's network preparation on emulated interfaces: which interface is chosen (cable,
// media detection over virtual time, wireless, fallback), the fixed-address checks, the DNS
// servers handed to the download service, restoration, and the platform entries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emulator/network/NetworkInterfaces.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/pi/Pcd.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "tests/probes/RecoveryNetworkProbe.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

using zkemu::FormatIp4;
using zkemu::NetworkInterface;
using zkemu::NetworkService;

// The virtual clock and Stall() count in microseconds.
constexpr uint64_t kSecond = 1000000;

// A wired interface with cable and a settings store, on DHCP.
std::string Wired(const std::string& name, const std::string& extra = "") {
  // The DHCP lease and the settings store hold addresses from different networks, so the settings
  // in force show which of the two was used. The extra text goes inside the same braces and must
  // be a list of further "key: value" settings.
  return "{name: " + name +
         ", dhcp: {address: 10.0.2.15, mask: 255.255.255.0, gateway: 10.0.2.2, dns: [10.0.2.3]}, "
         "settings-store: {address: 172.16.0.20, mask: 255.255.0.0, gateway: 172.16.0.1, dns: [10.0.0.1]}" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

class NetworkConfigTest : public zkemu::testing::BootFixture {
 protected:
  // The machine of one case: its interfaces, the download service's options, the configuration
  // flags (bit 1: wireless allowed) and whether the platform defines entries 0xF0000001-4.
  struct Setup {
    std::vector<std::string> interfaces = {Wired("eth0")};
    std::string options = "addressing-mode: 0";
    uint64_t configBits = 0x02;
    bool wirelessService = true;
    std::string wireless = "{}";
    bool pcdEntries = true;
    std::string download;  // more settings of the download service
  };

  // Describes the machine but does not boot it; Run() does that. Tables call this once per case on
  // the same machine. A service that a case leaves out is merely not added, so one from an earlier
  // case has to be removed by the test.
  void Build(const Setup& s) {
    std::string list;
    for (const std::string& i : s.interfaces) {
      list += (list.empty() ? "" : ", ") + i;
    }
    AddService("network", "{interfaces: [" + list + "]}");
    AddService("network-start");
    AddService("recovery-download",
               "{options: {" + s.options + "}" + (s.download.empty() ? "" : ", " + s.download) + "}");
    AddService("recovery-settings", "{config-bits: " + std::to_string(s.configBits) + "}");
    if (s.wirelessService) {
      AddService("wireless-connect", s.wireless);
    }
    if (s.pcdEntries) {
      // The start values are chosen to reveal writes. 0x55 is no interface's handle, so
      // ChosenByPcd() returns "?" until the preparation or the restoration writes the entry, and
      // the other 64-bit entry starts at 7, while the tests expect 0 or 1 there.
      const std::string space = "'{156C508E-5C86-4107-B6A4-4FED9633421F}'";
      AddService("pcd", "{tokens: [{space: " + space +
                            ", token: 0xF0000001, type: u64, value: 0x55},"
                            " {space: " +
                            space +
                            ", token: 0xF0000002, type: bool, value: false},"
                            " {space: " +
                            space +
                            ", token: 0xF0000003, type: u64, value: 7},"
                            " {space: " +
                            space + ", token: 0xF0000004, type: bool, value: false}]}");
    }
  }

  // Boots the probe and runs work at TPL_APPLICATION, as the recovery sequence runs, while the
  // interfaces are live.
  void Run(const std::function<void(RecoveryNetworkProbeProtocol&)>& work) {
    plan.drivers = {"RecoveryNetworkProbe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    // Must be registered before Boot(), which is where the hook runs. It is removed afterwards so
    // that a second Run() in the same test can register its own work.
    auto& hook = AddService<DuringBoot>("during-boot", std::make_unique<DuringBoot>());
    hook.work = [this, work] {
      void* interface = nullptr;
      ASSERT_EQ(BS()->LocateProtocol(&gRecoveryNetworkProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
      // Raising to the highest level is merely the way to learn the current one, since RaiseTPL
      // returns the level it replaces. RestoreTPL then lowers to application level, where timer
      // and notification events can be dispatched while work waits for media. The former level is
      // set again before the hook returns to its caller.
      const EFI_TPL callback = BS()->RaiseTPL(TPL_HIGH_LEVEL);
      BS()->RestoreTPL(TPL_APPLICATION);
      work(*static_cast<RecoveryNetworkProbeProtocol*>(interface));
      BS()->RaiseTPL(callback);
    };
    Boot();
    RemoveService("during-boot");
  }

  // One preparation: its status and the virtual time it took.
  struct Prepared {
    EFI_STATUS status;
    uint64_t tookUs;
  };
  // TRUE prepares the network and FALSE, used directly by the tests, restores it. The time comes
  // from the virtual clock, so waits of 36 or 72 seconds can be checked exactly.
  Prepared Prepare(RecoveryNetworkProbeProtocol& probe) {
    const uint64_t start = machine.clock().NowUs();
    const EFI_STATUS status = probe.PrepareRecoveryNetwork(TRUE);
    return {status, machine.clock().NowUs() - start};
  }

  NetworkInterface& Interface(const std::string& name) {
    NetworkInterface* i = FindService<NetworkService>("network")->Find(name);
    EXPECT_NE(i, nullptr) << name;
    return *i;
  }
  // The name of the interface whose handle entry 0xF0000001 holds ("" for 0, "?" for another).
  std::string ChosenByPcd() {
    const uint64_t handle = Pcd()->Get64(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_INTERFACE_HANDLE);
    if (handle == 0) {
      return "";
    }
    // The entry holds the handle as a plain number, so it is matched against the live interfaces
    // of the current boot.
    for (auto& i : FindService<NetworkService>("network")->interfaces()) {
      if (reinterpret_cast<uint64_t>(i->handle()) == handle) {
        return i->description().name;
      }
    }
    return "?";
  }
  EFI_PCD_PROTOCOL* Pcd() {
    void* interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<EFI_PCD_PROTOCOL*>(interface);
  }
  // Option 7 of the download service ("" when it has none).
  std::string DnsOption() {
    void* interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gRecoveryDownloadProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    auto* download = static_cast<RecoveryDownloadProtocol*>(interface);
    CHAR8* text = nullptr;
    if (EFI_ERROR(download->GetOption(download, DOWNLOAD_OPTION_DNS_SERVERS, &text))) {
      return "";
    }
    // Copied first, because the text GetOption returned is pool memory that this caller has to
    // free.
    std::string out(reinterpret_cast<const char*>(text));
    BS()->FreePool(text);
    return out;
  }
  // Changes IPv4 Config2 made on an interface (trace kind "network", phase "set"), in order.
  std::vector<std::string> ChangesOn(const std::string& name) {
    std::vector<std::string> out;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Network)) {
      if (e.fields.at("interface") == name && e.fields.at("phase") == "set") {
        out.push_back(e.summary);
      }
    }
    return out;
  }
  // One line with policy, address, mask, gateway and DNS servers, which lets the tests compare the
  // whole state at once. The cable state is passed along to the description.
  std::string Settings(const std::string& name) {
    return Interface(name).ip4().Describe(Interface(name).MediaPresent());
  }
};

// ---- Fixed addresses from options 20 to 22 ----

TEST_F(NetworkConfigTest, FixedAddressesAreCheckedBeforeAnythingIsApplied) {
  struct Case {
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;  // nullptr: option 22 has no value
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"valid", "192.168.1.10", "255.255.255.0", "192.168.1.1", EFI_SUCCESS},
      {"prefix length after the address is read and ignored", "192.168.1.10/24", "255.255.255.0", "192.168.1.1",
       EFI_SUCCESS},
      {"gateway in another subnet", "192.168.1.10", "255.255.255.0", "192.168.2.1", DownloadErrGatewayOutsideSubnet},
      {"mask not contiguous", "192.168.1.10", "255.0.255.0", "192.168.1.1", DownloadErrBadMask},
      {"mask 0.0.0.0", "192.168.1.10", "0.0.0.0", "192.168.1.1", DownloadErrBadMask},
      {"mask 255.255.255.255", "192.168.1.10", "255.255.255.255", "192.168.1.1", DownloadErrBadMask},
      {"address is the broadcast address", "192.168.1.255", "255.255.255.0", "192.168.1.1", DownloadErrAddressNotHost},
      {"address is the network address", "192.168.1.0", "255.255.255.0", "192.168.1.1", DownloadErrAddressNotHost},
      {"/31 mask: both addresses are network or broadcast", "10.0.0.1", "255.255.255.254", "10.0.0.0",
       DownloadErrAddressNotHost},
      {"gateway is the broadcast address", "192.168.1.10", "255.255.255.0", "192.168.1.255", DownloadErrGatewayNotHost},
      {"gateway is the network address", "192.168.1.10", "255.255.255.0", "192.168.1.0", DownloadErrGatewayNotHost},
      {"gateway option without a value stays 0.0.0.0", "192.168.1.10", "255.255.255.0", nullptr,
       DownloadErrGatewayNotHost},
      {"three parts", "192.168.1", "255.255.255.0", "192.168.1.1", DownloadErrInvalidAddress},
      {"part above 255", "192.168.1.256", "255.255.255.0", "192.168.1.1", DownloadErrInvalidAddress},
      {"prefix above 32", "192.168.1.10/33", "255.255.255.0", "192.168.1.1", DownloadErrInvalidAddress},
      {"empty part", "192..1.10", "255.255.255.0", "192.168.1.1", DownloadErrInvalidAddress},
      {"trailing space", "192.168.1.10", "255.255.255.0 ", "192.168.1.1", DownloadErrInvalidAddress},
      {"gateway not a dotted quad", "192.168.1.10", "255.255.255.0", "gateway", DownloadErrInvalidAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace runs on across cases; without this, the calls of an earlier case would be counted
    // in the checks below.
    machine.trace().Clear();
    Setup s;
    s.options = std::string("addressing-mode: 1, static-address: '") + c.address + "', static-mask: '" + c.mask + "'" +
                (c.gateway ? std::string(", static-gateway: '") + c.gateway + "'" : "");
    Build(s);
    Run([&](RecoveryNetworkProbeProtocol& probe) {
      EXPECT_EQ(Prepare(probe).status, c.expected);
      if (c.expected == EFI_SUCCESS) {
        EXPECT_EQ(Settings("eth0"), "static, 192.168.1.10/255.255.255.0, gateway 192.168.1.1, DNS none");
        // Telling the store that settings were applied is the last call made to it, so it comes
        // after the addresses are in force.
        EXPECT_EQ(Calls("interface-settings-store").back().fields.at("operation"), "SettingsApplied");
      } else {
        // Nothing applied, the store not told; the choice is still announced.
        EXPECT_TRUE(ChangesOn("eth0").empty());
        EXPECT_TRUE(Calls("interface-settings-store").empty());
        EXPECT_EQ(Settings("eth0"), "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3");
      }
      EXPECT_EQ(ChosenByPcd(), "eth0");
      // Restoration must also succeed after a refused preparation, when there are no changed
      // settings to undo.
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
      EXPECT_EQ(Settings("eth0"), "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3");
    });
  }
}

TEST_F(NetworkConfigTest, AddressingModesApplyTheirSettings) {
  struct Case {
    const char* name;
    std::string options;
    std::string download;
    std::string store;  // the interface's settings store
    EFI_STATUS expected;
    const char* inForce;  // after the preparation
  };
  const std::string store = "settings-store: {address: 172.16.0.20, mask: 255.255.0.0, gateway: 172.16.0.1}";
  const Case cases[] = {
      {"mode 0: DHCP", "addressing-mode: 0", "", store, EFI_SUCCESS,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
      {"mode 2: the settings store's addresses, unchecked", "addressing-mode: 2", "", store, EFI_SUCCESS,
       "static, 172.16.0.20/255.255.0.0, gateway 172.16.0.1, DNS none"},
      {"mode 255 reads the store too", "addressing-mode: 255", "", store, EFI_SUCCESS,
       "static, 172.16.0.20/255.255.0.0, gateway 172.16.0.1, DNS none"},
      {"store that cannot give its addresses", "addressing-mode: 2", "",
       "settings-store: {status: {GetAddressSettings: EFI_DEVICE_ERROR}}", EFI_DEVICE_ERROR,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
      {"no addressing mode", "keep-dns: 1", "", store, EFI_NOT_FOUND,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
      // A service that writes one-byte options as 8-byte values: read whole, low byte used.
      {"one-byte options written as 8 bytes", "addressing-mode: 2", "byte-option-width: 8", store, EFI_SUCCESS,
       "static, 172.16.0.20/255.255.0.0, gateway 172.16.0.1, DNS none"},
      {"no settings store on the interface", "addressing-mode: 0", "", "", EFI_UNSUPPORTED,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup s;
    // Written out instead of using Wired(), because the cases replace the settings store or leave
    // it out.
    s.interfaces = {"{name: eth0, dhcp: {address: 10.0.2.15, mask: 255.255.255.0, gateway: 10.0.2.2, dns: [10.0.2.3]}" +
                    (c.store.empty() ? "" : ", " + c.store) + "}"};
    s.options = c.options;
    s.download = c.download;
    Build(s);
    Run([&](RecoveryNetworkProbeProtocol& probe) {
      EXPECT_EQ(Prepare(probe).status, c.expected);
      EXPECT_EQ(Settings("eth0"), c.inForce);
      // Expected after failed preparations as well as successful ones.
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    });
  }
}

// ---- DNS servers for the download service ----

TEST_F(NetworkConfigTest, DhcpHandsTheStoredDnsServersToTheDownloadService) {
  struct Case {
    const char* name;
    std::string dns;      // the store's servers
    std::string options;  // besides mode 0 and option 7 at "9.9.9.9"
    std::string storeStatus;
    const char* expected;
  };
  const Case cases[] = {
      {"one server", "[10.0.0.1]", "keep-dns: 0", "", "10.0.0.1"},
      {"two servers", "[10.0.0.1, 10.0.0.2]", "keep-dns: 0", "", "10.0.0.1,10.0.0.2"},
      {"the longest pair fills the 32-byte text", "[255.255.255.255, 255.255.255.254]", "keep-dns: 0", "",
       "255.255.255.255,255.255.255.254"},
      {"option 19 set: the service keeps its own", "[10.0.0.1]", "keep-dns: 1", "", "9.9.9.9"},
      {"option 19 without a value", "[10.0.0.1]", "", "", "9.9.9.9"},
      {"the store has none", "[]", "keep-dns: 0", "", "9.9.9.9"},
      {"the store fails", "[10.0.0.1]", "keep-dns: 0", ", status: {GetDnsSettings: EFI_DEVICE_ERROR}", "9.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup s;
    s.interfaces = {"{name: eth0, settings-store: {dns: " + c.dns + c.storeStatus + "}}"};
    s.options = "addressing-mode: 0, dns-servers: '9.9.9.9'" + (c.options.empty() ? "" : ", " + c.options);
    Build(s);
    Run([&](RecoveryNetworkProbeProtocol& probe) {
      // A store that fails to give its DNS servers does not fail the preparation; the service just
      // keeps the servers it had.
      EXPECT_EQ(Prepare(probe).status, EFI_SUCCESS);
      EXPECT_EQ(DnsOption(), c.expected);
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    });
  }
}

// ---- The choice of interface ----

TEST_F(NetworkConfigTest, InterfaceChoiceWaitsForMediaOnTheVirtualClock) {
  const std::string noCable = Wired("eth0", "cable: false");
  // The settings store is present but empty: the preparation needs one on the chosen interface,
  // while mode 0 uses no address from it.
  const std::string wifi = "{name: wlan0, wireless: true, settings-store: {}}";
  const std::string noMediaReport = Wired("eth9", "media-present-supported: false");
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    uint64_t configBits;
    std::string wireless;  // "" for no wireless service
    EFI_STATUS expected;
    const char* chosen;  // by entry 0xF0000001; "" when nothing was chosen
    uint64_t waitSeconds;
  };
  const Case cases[] = {
      {"cable on the first interface", {Wired("eth0"), Wired("eth1")}, 0x02, "{}", EFI_SUCCESS, "eth0", 0},
      {"12 x 3 s on the cable-less one, then the next", {noCable, Wired("eth1")}, 0x02, "{}", EFI_SUCCESS, "eth1", 36},
      {"two cable-less interfaces cost 72 s",
       {noCable, Wired("eth1", "cable: false"), Wired("eth2")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth2",
       72},
      {"cable plugged in at 10 s",
       {Wired("eth0", "cable: false, cable-changes: [{at-ms: 10000, present: true}]")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth0",
       10},
      {"cable plugged in at 10 s, seen through simple network",
       {Wired("eth0", "cable: false, adapter-information: false, cable-changes: [{at-ms: 10000, present: true}]")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth0",
       10},
      {"no media detection on the handle: no wait, next interface",
       {Wired("eth0", "cable: false, adapter-information: false, simple-network: false"), Wired("eth1")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth1",
       0},
      // The wireless card reports media only once connected: it is waited for like a wired one.
      {"no cable, wireless allowed (bit 1 set): wireless", {noCable, wifi}, 0x02, "{}", EFI_SUCCESS, "wlan0", 72},
      {"no cable, wireless not allowed (bit 1 clear)", {noCable, wifi}, 0x00, "{}", DownloadErrNoInterface, "", 72},
      {"no cable, the wireless service cannot connect",
       {noCable, wifi},
       0x02,
       "{connect: EFI_TIMEOUT}",
       DownloadErrNoInterface,
       "",
       72},
      {"no cable, no wireless service", {noCable, wifi}, 0x02, "", DownloadErrNoInterface, "", 72},
      {"media presence not reportable: the fallback", {noMediaReport, noCable}, 0x00, "{}", EFI_SUCCESS, "eth9", 36},
      {"the fallback only when wireless does not connect",
       {noMediaReport, noCable, wifi},
       0x02,
       "{}",
       EFI_SUCCESS,
       "wlan0",
       72},
      {"an interface whose mode data fails is passed over",
       {Wired("eth0", "mode-data: EFI_DEVICE_ERROR"), Wired("eth1")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth1",
       0},
      {"an interface that gives no child is passed over",
       {Wired("eth0", "create-child: EFI_OUT_OF_RESOURCES"), Wired("eth1")},
       0x02,
       "{}",
       EFI_SUCCESS,
       "eth1",
       0},
      {"no network interfaces at all", {}, 0x02, "{}", DownloadErrNoServiceBindings, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.trace().Clear();
    Setup s;
    s.interfaces = c.interfaces;
    s.configBits = c.configBits;
    s.wirelessService = !c.wireless.empty();
    s.wireless = c.wireless;
    Build(s);
    // Build() adds the service when a case wants it but does not take away the one an earlier case
    // added.
    if (!s.wirelessService) {
      RemoveService("wireless-connect");
    }
    Run([&](RecoveryNetworkProbeProtocol& probe) {
      const Prepared prepared = Prepare(probe);
      EXPECT_EQ(prepared.status, c.expected);
      // The division drops fractions of a second. The cases with a cable plugged in at 10 s expect
      // 10, not the 12 that a look every 3 seconds would give, so the wait has to notice the
      // change within that second.
      EXPECT_EQ(prepared.tookUs / kSecond, c.waitSeconds);
      // Where no interface is expected, the entry must still hold its start value 0x55, which
      // reads as "?". The empty string would mean that 0 had been written.
      EXPECT_EQ(ChosenByPcd(), std::string(c.chosen).empty() ? "?" : c.chosen) << "entry 0xF0000001";
      for (auto& i : FindService<NetworkService>("network")->interfaces()) {
        // Checking an interface creates a managed-network child; it must be destroyed again for
        // rejected interfaces as well as for the chosen one.
        EXPECT_EQ(i->Children(), 0u) << i->description().name << ": managed-network children left";
      }
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
      // The restoration writes 0 even when the preparation had chosen nothing, which turns the "?"
      // of those cases into an empty string.
      EXPECT_EQ(ChosenByPcd(), "") << "entry 0xF0000001 after restoration";
    });
  }
}

TEST_F(NetworkConfigTest, WirelessAttemptIsAnnouncedAndFlagged) {
  Setup s;
  s.interfaces = {Wired("eth0", "cable: false"), "{name: wlan0, wireless: true, settings-store: {}}"};
  Build(s);
  // With this variable set to 1 a recovery is needed, so the entry read below and the flag given
  // to Connect are both FALSE. The next test leaves the variable out and finds the entry TRUE.
  SetVariable(u"OsRecoveryNeeded", gZkRecoveryVariableGuid,
              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    EXPECT_TRUE(Pcd()->GetBool(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_CONNECTED));
    EXPECT_FALSE(Pcd()->GetBool(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_NOT_NEEDED));
    // The entry started at 7, so 0 shows that the preparation wrote it.
    EXPECT_EQ(Pcd()->Get64(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_EXCLUDED), 0u);
    ASSERT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
  });
  // Start signal, Connect with a zeroed value and the flag, end signal; after the use, Allow(TRUE).
  std::vector<std::string> order;
  // Merges two kinds of trace events into one list, because the order between them is what counts:
  // the signals are protocol installations, the rest are calls to the wireless service. A signal
  // is installed and removed at once, so it adds two entries.
  for (const zkemu::TraceEvent& e : machine.trace().Events()) {
    if (e.kind == zkemu::TraceKind::Protocol && e.summary.find("WirelessConnect") != std::string::npos &&
        e.summary.find("Signal") != std::string::npos) {
      order.push_back(e.summary.substr(0, e.summary.find(' ')) + " " +
                      (e.summary.find("Start") != std::string::npos ? "start" : "end"));
    } else if (e.kind == zkemu::TraceKind::Call && e.source == "wireless-connect") {
      // Connect is told from Allow by its "context" field; the two calls record different
      // arguments.
      order.push_back(e.fields.at("operation") + (e.fields.count("context")
                                                      ? " " + e.fields.at("context") + " " + e.fields.at("not-needed")
                                                      : " " + e.fields.at("allow")));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"install start", "uninstall start", "Connect 0 FALSE", "install end",
                                             "uninstall end", "Allow TRUE"}));
}

// eth0 has its cable, so wireless would not be tried anyway. The test shows that the ban is passed
// on regardless of which interface is chosen.
TEST_F(NetworkConfigTest, WirelessNotAllowedIsToldToTheService) {
  Setup s;
  s.configBits = 0x00;
  Build(s);
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    // Together with the 0 in the test above, this shows that the start value 7 is replaced in both
    // cases.
    EXPECT_EQ(Pcd()->Get64(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_EXCLUDED), 1u);
    EXPECT_TRUE(Pcd()->GetBool(&gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_NOT_NEEDED));
    ASSERT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
  });
  std::vector<std::string> calls;
  for (const zkemu::TraceEvent& e : Calls("wireless-connect")) {
    calls.push_back(e.summary);
  }
  // The ban comes before the disconnection, and the restoration lifts it again with the last call.
  EXPECT_EQ(calls, (std::vector<std::string>{"Allow: FALSE", "Disconnect: EFI_SUCCESS", "Allow: TRUE"}));
  // The network stack is started once, on the first call of the boot.
  EXPECT_EQ(Calls("network-start").size(), 1u);
}

// ---- Restoration ----

TEST_F(NetworkConfigTest, RestorationPutsBackWhatTheInterfaceHad) {
  const std::string dhcp = "dhcp: {address: 10.0.2.15, mask: 255.255.255.0, gateway: 10.0.2.2, dns: [10.0.2.3]}";
  const std::string store = "settings-store: {address: 172.16.0.20, mask: 255.255.0.0, gateway: 172.16.0.1}";
  const std::string fixed =
      "addressing-mode: 1, static-address: 192.168.1.10, static-mask: 255.255.255.0, "
      "static-gateway: 192.168.1.1";
  struct Case {
    const char* name;
    std::string interface;
    std::string options;
    const char* before;
  };
  const Case cases[] = {
      {"fixed addresses come back after DHCP",
       "{name: eth0, " + dhcp + ", " + store +
           ", ip4: {policy: static, address: 192.168.5.20, mask: 255.255.255.0, gateway: 192.168.5.1, dns: "
           "[192.168.5.53]}}",
       "addressing-mode: 0", "static, 192.168.5.20/255.255.255.0, gateway 192.168.5.1, DNS 192.168.5.53"},
      {"fixed addresses come back after other fixed ones",
       "{name: eth0, " + dhcp + ", " + store +
           ", ip4: {policy: static, address: 192.168.5.20, mask: 255.255.255.0, gateway: 192.168.5.1}}",
       fixed, "static, 192.168.5.20/255.255.255.0, gateway 192.168.5.1, DNS none"},
      {"DHCP comes back after fixed addresses", "{name: eth0, " + dhcp + ", " + store + "}", fixed,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
      {"static without an address is cleared through DHCP",
       "{name: eth0, " + dhcp + ", " + store + ", ip4: {policy: static}}", fixed,
       "static, 0.0.0.0/0.0.0.0, gateway none, DNS none"},
      // The interface information cannot be read: the policy is put back all the same.
      {"policy saved without the interface information",
       "{name: eth0, " + dhcp + ", " + store + ", get-data-fails: [interface-info]}", fixed,
       "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.trace().Clear();
    Setup s;
    s.interfaces = {c.interface};
    s.options = c.options;
    Build(s);
    Run([&](RecoveryNetworkProbeProtocol& probe) {
      EXPECT_EQ(Settings("eth0"), c.before);
      ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
      // Proves that the preparation changed something; otherwise the comparison after the
      // restoration would hold without any work done.
      EXPECT_NE(Settings("eth0"), c.before);
      EXPECT_EQ(ChosenByPcd(), "eth0");
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
      EXPECT_EQ(Settings("eth0"), c.before);
      EXPECT_EQ(ChosenByPcd(), "");
    });
    // The platform keeps the settings across a reset: the next boot starts with them.
    Run([&](RecoveryNetworkProbeProtocol&) { EXPECT_EQ(Settings("eth0"), c.before); });
  }
}

// A second preparation before the restoration does not save the recovery's settings over what
// the interface had: the one restoration puts the original settings back.
TEST_F(NetworkConfigTest, SecondPreparationKeepsTheFirstSavedSettings) {
  Setup s;
  s.interfaces = {
      Wired("eth0", "ip4: {policy: static, address: 192.168.5.20, mask: 255.255.255.0, gateway: 192.168.5.1}")};
  s.options =
      "addressing-mode: 1, static-address: 192.168.1.10, static-mask: 255.255.255.0, "
      "static-gateway: 192.168.1.1";
  Build(s);
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    const std::string before = Settings("eth0");
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    EXPECT_EQ(Settings("eth0"), before);
  });
}

TEST_F(NetworkConfigTest, BackupIsSuppressedWhileSettingsChange) {
  Setup s;
  s.options =
      "addressing-mode: 1, static-address: 192.168.1.10, static-mask: 255.255.255.0, "
      "static-gateway: 192.168.1.1";
  Build(s);
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    // The variable exists only during a call, not from the preparation until the restoration, so
    // it is already gone here and again after the second call.
    EXPECT_FALSE(Variable(u"SuppressNetworkConfigBackup", gZkNetworkConfigBackupVariableGuid).has_value());
    ASSERT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    EXPECT_FALSE(Variable(u"SuppressNetworkConfigBackup", gZkNetworkConfigBackupVariableGuid).has_value());
  });
  // Every IPv4 change lies between a set of the variable (volatile, one byte 1) and its deletion.
  bool suppressed = false;
  size_t changes = 0;
  // Replays the trace in order and keeps in suppressed whether the variable exists at that point.
  // This shows what happened inside the calls, which the two checks above can't see.
  for (const zkemu::TraceEvent& e : machine.trace().Events()) {
    if (e.kind == zkemu::TraceKind::Variable && e.fields.count("name") &&
        e.fields.at("name") == "SuppressNetworkConfigBackup") {
      // A set writes one byte; a deletion is recorded with another size and ends the suppression.
      const bool set = e.fields.at("size") == "1";
      if (set) {
        EXPECT_EQ(e.fields.at("data"), "01");
        // The attributes lack the non-volatile bit, so a reset in the middle of a change can't
        // leave the variable behind and suppress later backups.
        EXPECT_EQ(e.fields.at("attributes"),
                  std::to_string(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
      }
      suppressed = set;
    } else if (e.kind == zkemu::TraceKind::Network && e.fields.at("phase") == "set") {
      EXPECT_TRUE(suppressed) << e.summary;
      ++changes;
    }
  }
  EXPECT_EQ(changes, 4u);  // policy, address and gateway to apply; the DHCP policy to restore
}

// The sequence and then the file downloads each prepare the network; between the two the cable
// moves to the other card. The second preparation configures, saves, restores and announces
// the new card, and leaves the first one as its restoration left it.
TEST_F(NetworkConfigTest, CardChangeBetweenPreparationsConfiguresTheNewCard) {
  Setup s;
  // The cable leaves eth0 and reaches eth1 at the same moment, 5 seconds in. The first preparation
  // finds eth0 connected and doesn't wait, so it is done before the change.
  s.interfaces = {Wired("eth0", "cable-changes: [{at-ms: 5000, present: false}]"),
                  Wired("eth1", "cable: false, cable-changes: [{at-ms: 5000, present: true}]")};
  s.options =
      "addressing-mode: 1, static-address: 192.168.1.10, static-mask: 255.255.255.0, "
      "static-gateway: 192.168.1.1";
  Build(s);
  const std::string inForce = "static, 192.168.1.10/255.255.255.0, gateway 192.168.1.1, DNS none";
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    EXPECT_EQ(ChosenByPcd(), "eth0");
    EXPECT_EQ(Settings("eth0"), inForce);
    ASSERT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    // Counted after the restoration, whose own changes to eth0 are legitimate; from here on the
    // number must not grow.
    const size_t eth0Changes = ChangesOn("eth0").size();
    // Moves the virtual clock past the cable change at 5 seconds.
    BS()->Stall(10 * kSecond);

    ASSERT_EQ(Prepare(probe).status, EFI_SUCCESS);
    EXPECT_EQ(ChosenByPcd(), "eth1");
    EXPECT_EQ(Settings("eth1"), inForce);
    EXPECT_EQ(ChangesOn("eth0").size(), eth0Changes) << "the old card was touched again";
    ASSERT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    EXPECT_EQ(Settings("eth1"), "DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS 10.0.2.3");
    EXPECT_EQ(ChosenByPcd(), "");
  });
  std::vector<std::string> applied;
  for (const zkemu::TraceEvent& e : Calls("interface-settings-store")) {
    if (e.fields.at("operation") == "SettingsApplied") {
      applied.push_back(e.fields.at("interface"));
    }
  }
  // One report per preparation and none for the restorations, so the store hears only of settings
  // the recovery applied.
  EXPECT_EQ(applied, (std::vector<std::string>{"eth0", "eth1"}));
}

// Entries the platform does not define are not written (the emulator faults such a write, as
// firmware crashes on one); the preparation works all the same.
TEST_F(NetworkConfigTest, PlatformEntriesAreSetOnlyWhereDefined) {
  Setup s;
  s.pcdEntries = false;
  // A cable-less card and a wireless one lead through the wireless connection, so the writes of
  // the wireless entries are reached as well as that of the chosen interface.
  s.interfaces = {Wired("eth0", "cable: false"), "{name: wlan0, wireless: true, settings-store: {}}"};
  Build(s);
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    EXPECT_EQ(Prepare(probe).status, EFI_SUCCESS);
    EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
  });
  EXPECT_TRUE(Events(zkemu::TraceKind::Pcd).empty());
}

TEST_F(NetworkConfigTest, PoolIsBalancedOnEveryPath) {
  Setup s;
  // eth0 is waited for and given up, then eth1 is chosen although its DNS servers can't be read
  // while its settings are saved. With keep-dns at 0, the stored servers are handed over too, so
  // one run covers several places that allocate.
  s.interfaces = {Wired("eth0", "cable: false"), Wired("eth1", "get-data-fails: [dns]")};
  s.options = "addressing-mode: 0, keep-dns: 0";
  Build(s);
  Run([&](RecoveryNetworkProbeProtocol& probe) {
    // Measured over both calls together, since settings saved by the preparation may stay
    // allocated until the restoration.
    const int64_t delta = PoolDelta([&] {
      EXPECT_EQ(Prepare(probe).status, EFI_SUCCESS);
      EXPECT_EQ(probe.PrepareRecoveryNetwork(FALSE), EFI_SUCCESS);
    });
    EXPECT_EQ(delta, 0);
  });
}

}  // namespace
}  // namespace zk::recovery::testing
