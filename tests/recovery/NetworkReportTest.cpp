// The report of a boot whose driver prepares the network for a fetch and restores it: each
// interface's settings before, in force during the fetch, and after, with the changes between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/cli/BootReport.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {
namespace {

using ::testing::HasSubstr;

// Runs one scenario to its end and checks the network part of the boot report, first as text and
// then as JSON. The scenario gives the machine two interfaces: eth0 has no cable and a static
// address, eth1 has a DHCP lease and a settings store. The recovery-download options ask for a
// static address, and the expected text shows eth1 taking it, being in force with it and going
// back to DHCP, while eth0 reads the same before and after.
TEST(NetworkReportTest, ShowsEachInterfaceBeforeDuringAndAfterTheRecovery) {
  ScenarioMachine run(LoadScenarioText(R"(
name: network report
drivers: [RecoveryNetworkRunProbe]
services:
  network:
    interfaces:
      - {name: eth0, cable: false, ip4: {policy: static, address: 192.168.5.20, mask: 255.255.255.0}}
      - name: eth1
        dhcp: {address: 10.0.2.15, mask: 255.255.255.0, gateway: [10.0.2.2]}
        settings-store: {}
  recovery-download:
    options: {addressing-mode: 1, static-address: 192.168.1.10, static-mask: 255.255.255.0,
              static-gateway: 192.168.1.1}
  recovery-settings: {config-bits: 0}
)",
                                       "network.yaml"));
  run.RunAll();
  const Report report = BuildBootReport(run, {});
  EXPECT_TRUE(report.Ok());
  // The expected block starts with a newline and is matched as one piece, so the lines must be
  // whole, adjacent and in this order. An extra change line between them would fail the test.
  EXPECT_THAT(report.Text(), HasSubstr(R"(
  network interfaces:
    eth0 before: static, 192.168.5.20/255.255.255.0, gateway none, DNS none
    eth1 before: DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS none
    eth1 SetData policy static: EFI_SUCCESS
    eth1 SetData manual-address 192.168.1.10/255.255.255.0: EFI_SUCCESS
    eth1 SetData gateway 192.168.1.1: EFI_SUCCESS
    eth1 in force: static, 192.168.1.10/255.255.255.0, gateway 192.168.1.1, DNS none
    eth1 SetData policy DHCP: EFI_SUCCESS
    eth0 after: static, 192.168.5.20/255.255.255.0, gateway none, DNS none
    eth1 after: DHCP, 10.0.2.15/255.255.255.0, gateway 10.0.2.2, DNS none
)"));
  const nlohmann::json rows = report.Json()["boots"][0]["network"];
  // Indexing a const JSON array past its end is undefined, so an empty array must stop the test
  // here.
  ASSERT_FALSE(rows.empty());
  // The summary repeats the first line of the text block without its indentation.
  EXPECT_EQ(rows[0], nlohmann::json({{"interface", "eth0"},
                                     {"phase", "before"},
                                     {"summary",
                                      "eth0 before: static, 192.168.5.20/255.255.255.0, gateway none, "
                                      "DNS none"}}));
}

}  // namespace
}  // namespace zkemu
