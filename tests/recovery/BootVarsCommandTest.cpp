// zkemu vars over a state directory: the boot variables decoded as an engineer reads them, the
// same facts in text and JSON, and secrets nowhere in either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/cli/Command.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/scenario/ScenarioBuilder.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zkemu {
namespace {

using zktest::Bytes;

constexpr EFI_GUID kInfoLogGuid = {0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Zkemu(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  CommandIo io{out, err, "zkemu"};
  std::vector<std::string> argv = {"zkemu"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = RunZkemu(argv, io);
  return {status, out.str(), err.str()};
}

class VarsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zkvars-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::u16string& name, const EFI_GUID& guid, Bytes data) {
    store_.Put({name, guid, kNvBsRt, std::move(data)});
  }
  std::string Save() {
    std::string error;
    EXPECT_TRUE(store_.SaveNonVolatile((dir_ / "variables.json").string(), &error)) << error;
    return dir_.string();
  }

  std::filesystem::path dir_;
  MemoryVariableStore store_;
};

// What a machine leaves after a recovery attempt: the boot options and orders, the maker's
// records, the recovery status and log, a credential of the agent.
TEST_F(VarsCommand, DecodesTheBootVariablesAndRedactsSecrets) {
  const Bytes disk =
      zktest::Path({zktest::PciNode(0x17, 0), zktest::SataNode(), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  const uint32_t flags = (1u << 3) | (1u << 27);  // optical class, no boot
  Put(u"Boot0003", gEfiGlobalVariableGuid, zktest::OptionBytes(1, u"Optical Drive", disk, {0xDE, 0xAD}, true, flags));
  Put(u"Boot0004", gEfiGlobalVariableGuid, zktest::OptionBytes(0x109, u"Shell", disk, {0x01}));
  Bytes broken = zktest::OptionBytes(1, u"Broken", disk);
  broken[4] = 0xFF;  // FilePathListLength beyond the data
  Put(u"Boot0005", gEfiGlobalVariableGuid, broken);
  Put(u"BootOrder", gEfiGlobalVariableGuid, {0x03, 0x00, 0x04, 0x00});
  Put(u"BootNext", gEfiGlobalVariableGuid, {0x04, 0x00});
  UefiBootOrderRecord record{};
  record.EntryCount = 2;
  record.OptionNumbers[0] = 4;
  record.OptionNumbers[1] = 3;
  record.OrderIndex[0] = 2;
  record.OrderIndex[1] = 1;
  record.EntryEnabled[0] = 1;
  record.RepairDisabled = 1;
  const auto* r = reinterpret_cast<const uint8_t*>(&record);
  Put(u"ZK_UefiBootOrder", gZkVendorVariableGuid, Bytes(r, r + sizeof record));
  Put(u"ZK_BootOptions", gZkVendorVariableGuid, {1, 0, 1, 5, 0, 1});
  Put(u"OsRecoveryStatus", gZkRecoveryVariableGuid, {0x0E, 0, 0, 0});
  Bytes log(48, 0);
  log[0] = 2;
  log[1] = 7;   // version 7 ...
  log[3] = 1;   // ... from the embedded device
  log[7] = 9;   // version 9 ...
  log[9] = 0;   // ... from the network
  log[44] = 2;  // source files failed
  Put(u"OsRecoveryInfoLog", kInfoLogGuid, log);
  Put(u"OsRecoveryPassword", gZkRecoveryAgentVariableGuid, {'h', 'u', 'n', 't', 'e', 'r', '2'});
  const std::string url = "https://agent:hunter2@images.example/recovery";
  Put(u"LastImageUrl", gZkVendorVariableGuid, Bytes(url.begin(), url.end()));
  Put(u"PlatformLang", gEfiGlobalVariableGuid, {'e', 'n', '-', 'U', 'S', 0});

  const std::string state = Save();
  const CommandRun json = Zkemu({"vars", "--state", state, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  std::map<std::string, nlohmann::json> by;
  for (const auto& v : doc["variables"]) {
    by[v["name"].get<std::string>()] = v;
  }
  const auto& boot3 = by["Boot0003"]["content"];
  EXPECT_EQ(by["Boot0003"]["attributes"], "NV|BS|RT");
  EXPECT_EQ(boot3["description"], "Optical Drive");
  EXPECT_EQ(boot3["attributes"]["active"], true);
  EXPECT_EQ(boot3["optionalData"], "dead");
  EXPECT_EQ(boot3["trailer"]["flags"], "0x08000008");
  EXPECT_EQ(boot3["trailer"]["deviceClass"], 1);
  EXPECT_EQ(boot3["trailer"]["noBoot"], true);
  EXPECT_NE(boot3["devicePath"].get<std::string>().find("BOOTX64.EFI"), std::string::npos);
  const auto& boot4 = by["Boot0004"]["content"];
  EXPECT_TRUE(boot4["trailer"].is_null());
  EXPECT_EQ(boot4["optionalData"], "01");
  EXPECT_EQ(boot4["attributes"]["category"], "app");
  EXPECT_TRUE(by["Boot0005"]["content"].contains("malformed"));
  EXPECT_EQ(by["BootOrder"]["content"]["numbers"], nlohmann::json({"0003", "0004"}));
  EXPECT_EQ(by["BootNext"]["content"]["numbers"], nlohmann::json({"0004"}));
  const auto& zk = by["ZK_UefiBootOrder"]["content"];
  EXPECT_EQ(zk["entryCount"], 2);
  EXPECT_EQ(zk["entries"][1]["number"], "0003");
  EXPECT_EQ(zk["entries"][1]["enabled"], false);
  EXPECT_EQ(zk["orderIndex"], nlohmann::json({2, 1}));
  EXPECT_EQ(zk["repairDisabled"], true);
  EXPECT_EQ(by["ZK_BootOptions"]["content"]["usbStorageBoot"], true);
  EXPECT_EQ(by["ZK_BootOptions"]["content"]["cdromBoot"], false);
  // Only the low half is stored: both readings are shown.
  EXPECT_EQ(by["OsRecoveryStatus"]["content"]["names"], nlohmann::json({"EFI_NOT_FOUND", "ErrFileCopy"}));
  const auto& info = by["OsRecoveryInfoLog"]["content"];
  ASSERT_EQ(info["sources"].size(), 2u);
  EXPECT_EQ(info["sources"][0]["kind"], "embedded device");
  EXPECT_EQ(info["sources"][1]["agentVersion"], 9);
  EXPECT_EQ(info["event"], 2);
  EXPECT_EQ(by["PlatformLang"]["content"]["text"], "en-US");
  EXPECT_EQ(by["PlatformLang"]["content"]["hex"], "656e2d555300");

  const CommandRun text = Zkemu({"vars", "--state", state});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line :
       {"Boot0003", "description \"Optical Drive\"", "trailer flags 0x08000008, device class 1, no boot",
        "optional data dead", "trailer (none)", "0003 0004", "entries 0004 0003(off)", "repair disabled",
        "EFI_NOT_FOUND ErrFileCopy", "[embedded device v7] [network v9]"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  for (const std::string& out : {json.out, text.out}) {
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    EXPECT_EQ(out.find("68756e74657232"), std::string::npos);
    EXPECT_NE(out.find("images.example"), std::string::npos);
  }
}

// The state a booted machine leaves: the recovery driver, unattended, has moved the embedded
// device's option behind the machine's own disk when the platform asked for the repair.
TEST_F(VarsCommand, ReadsTheStateABootLeft) {
  const Bytes onDevice = zktest::Path({zktest::AcpiNode(), zktest::PciNode(0x14, 0), zktest::UsbNode(1)});
  const Bytes ownDisk = zktest::Path({zktest::AcpiNode(), zktest::PciNode(0x17, 0), zktest::SataNode()});
  UefiBootOrderRecord record{};
  record.EntryCount = 2;
  record.OptionNumbers[0] = 0xA1;
  record.OptionNumbers[1] = 0x10;
  record.EntryEnabled[0] = record.EntryEnabled[1] = 1;
  const auto* r = reinterpret_cast<const uint8_t*>(&record);
  const std::vector<std::string> nvBsRt = {"NV", "BS", "RT"};
  ScenarioBuilder builder;
  builder.Drivers({"RecoveryAgentDxe"})
      .Variable("Boot00A1", "global", nvBsRt,
                DataHex(zktest::OptionBytes(1, u"Recovery partition", onDevice, {}, true)))
      .Variable("Boot0010", "global", nvBsRt, DataHex(zktest::OptionBytes(1, u"Internal disk", ownDisk)))
      .Variable("BootOrder", "global", nvBsRt, DataHex({0xA1, 0x00, 0x10, 0x00}))
      .Variable("ZK_UefiBootOrder", "vendor", nvBsRt, DataHex(Bytes(r, r + sizeof record)))
      .Service("unattended-mode")
      .Service("embedded-recovery-device")
      .Service("boot-order-repair-trigger", YAML::Load("{install-at: end-of-dxe}"));
  ScenarioMachine run(builder.Build());
  run.RunAll();
  std::string error;
  ASSERT_TRUE(run.SaveState(dir_.string(), &error)) << error;

  const CommandRun vars = Zkemu({"vars", "--state", dir_.string(), "--json"});
  ASSERT_EQ(vars.status, 0) << vars.err;
  const nlohmann::json doc = nlohmann::json::parse(vars.out);
  std::map<std::string, nlohmann::json> by;
  for (const auto& v : doc["variables"]) {
    by[v["name"].get<std::string>()] = v["content"];
  }
  EXPECT_EQ(by["BootOrder"]["numbers"], nlohmann::json({"00A1", "0010"}));
  EXPECT_EQ(by["ZK_UefiBootOrder"]["entries"][0]["number"], "0010");
  EXPECT_EQ(by["ZK_UefiBootOrder"]["entries"][1]["number"], "00A1");
  EXPECT_EQ(by["Boot00A1"]["description"], "Recovery partition");
  EXPECT_NE(by["Boot00A1"]["devicePath"].get<std::string>().find("Pci(0x14,0x0)"), std::string::npos);
  EXPECT_FALSE(by["Boot00A1"]["trailer"].is_null());
  EXPECT_TRUE(by["Boot0010"]["trailer"].is_null());
}

TEST_F(VarsCommand, RefusesBadUsage) {
  EXPECT_EQ(Zkemu({"vars"}).status, 2);
  EXPECT_EQ(Zkemu({"vars", "--state"}).status, 2);
  EXPECT_EQ(Zkemu({"vars", "--state", (dir_ / "absent").string()}).status, 2);
  EXPECT_EQ(Zkemu({"vars", "--state", Save(), "--color"}).status, 2);
}

}  // namespace
}  // namespace zkemu
