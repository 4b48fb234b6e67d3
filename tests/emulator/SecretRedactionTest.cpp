// The agent configuration's secrets on their way through the emulator: the real configuration
// code of the recovery driver loads, composes and exports them, and no output the emulator
// makes of that boot (trace, report text and JSON, faults, the variable listing) shows the
// user name, the password, the credentials of a URL or the signing key in any spelling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "emulator/boot/BootRunner.h"
#include "emulator/cli/BootReport.h"
#include "emulator/core/Digest.h"
#include "emulator/vars/VariableDecoder.h"
#include "emulator/core/Service.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "emulator/vars/VariableDecoder.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "tests/probes/RecoveryCoreProbe.h"

namespace zkemu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// At End-of-DXE: what the recovery sequence does with the settings (export for the agent,
// prepare the download), then the download URL on the console as a careless driver might.
class SecretWork : public Service {
 public:
  void Install(Machine& machine) override {
    action_ = [&machine] {
      EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
      void* interface = nullptr;
      ASSERT_EQ(bs->LocateProtocol(&gRecoveryCoreProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
      auto* probe = static_cast<RecoveryCoreProbeProtocol*>(interface);
      zk::recovery::RecoveryConfig agent{};
      ASSERT_EQ(probe->LoadConfig(zk::recovery::kLoadAgentSettings, &agent), EFI_SUCCESS);
      EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_APPLICATION, &agent), EFI_SUCCESS);
      probe->FreeConfig(&agent);
      zk::recovery::RecoveryConfig download{};
      ASSERT_EQ(probe->PrepareDownload(&download), EFI_SUCCESS);
      probe->FreeConfig(&download);
      const CHAR16* url = probe->DownloadUrl();
      ASSERT_NE(url, nullptr);
      std::u16string line = u"Downloading from ";
      line += reinterpret_cast<const char16_t*>(url);
      line += u"\r\n";
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = machine.SystemTable()->ConOut;
      out->OutputString(out, reinterpret_cast<CHAR16*>(line.data()));
    };
    RunAt(machine, InstallTime::EndOfDxe, &action_);
  }

 private:
  std::function<void()> action_;
};
ZKEMU_REGISTER_SERVICE("test-secret-work", SecretWork);

// At End-of-DXE, a careless driver: stores a password, then shows it on the console and in what
// it reports through the platform.
class SecretEcho : public Service {
 public:
  void Install(Machine& machine) override {
    action_ = [&machine] {
      std::u16string value = u"Kx7-hunter";
      EFI_RUNTIME_SERVICES* rt = machine.SystemTable()->RuntimeServices;
      ASSERT_EQ(rt->SetVariable(reinterpret_cast<CHAR16*>(const_cast<char16_t*>(u"ZkAdminPassword")),
                                const_cast<EFI_GUID*>(&gZkVendorVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                value.size() * 2, value.data()),
                EFI_SUCCESS);
      std::u16string line = u"typed Kx7-hunter, setting pw-from-scenario\r\n";
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = machine.SystemTable()->ConOut;
      out->OutputString(out, reinterpret_cast<CHAR16*>(line.data()));
      machine.Fault("driver echoed Kx7-hunter");
    };
    RunAt(machine, InstallTime::EndOfDxe, &action_);
  }

 private:
  std::function<void()> action_;
};
ZKEMU_REGISTER_SERVICE("test-secret-echo", SecretEcho);

std::string HexOf(const std::string& bytes) {
  std::string out;
  char byte[3];
  for (unsigned char c : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", c);
    out += byte;
  }
  return out;
}

std::string Ucs2HexOf(const std::string& latin1) {
  std::string wide;
  for (char c : latin1) {
    wide += c;
    wide += '\0';
  }
  return HexOf(wide);
}

// A key no output may show but by its fingerprint.
std::string KeyHex() {
  std::string key;
  for (int i = 0; i < 256; ++i) {
    key += static_cast<char>((i * 7 + 3) & 0xFF);
  }
  return HexOf(key);
}

TEST(SecretRedactionTest, NoOutputOfTheEmulatorShowsTheSettingsSecrets) {
  const std::string scenario = R"(
name: secrets end to end
drivers: [)" + DriverDirectory() +
                               R"(/RecoveryCoreProbe.so]
services:
  test-secret-work: {}
  recovery-settings:
    download:
      url: "https://images.example/os/"
      user: "admin@corp"
      password: "p@ss/Wörd:1"
    agent:
      url: "https://admin@corp:p@ss/Wörd:1@agent.example/cfg"
      user: "admin@corp"
      password: "p@ss/Wörd:1"
    signing-key: ")" + KeyHex() +
                               R"("
)";
  ScenarioMachine run(LoadScenarioText(scenario, "secrets.yaml"));
  run.RunAll();
  ASSERT_EQ(run.Boots().size(), 1u);

  // The export really happened, and the console really carried the URL.
  const auto password = run.machine().variables().Find(u"OsRecoveryPassword", gZkRecoveryAgentVariableGuid);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(std::string(password->data.begin(), password->data.end()), std::string("p@ss/W\xF6rd:1", 11) + '\0');

  std::vector<std::pair<std::string, std::string>> outputs;
  for (const TraceEvent& e : run.machine().trace().Events()) {
    std::string text = std::string(e.kind.name()) + ": " + e.summary;
    for (const auto& [key, value] : e.fields) {
      text.append("\n  ").append(key).append(" = ").append(value);
    }
    outputs.emplace_back("trace", text);
  }
  const Report report = BuildBootReport(run, {});
  outputs.emplace_back("report JSON", report.Json().dump());
  outputs.emplace_back("report text", report.Text());
  // What zkemu vars would list if the volatile exports were in the store it reads.
  const nlohmann::json vars = DecodeVariables(run.machine().variables().All());
  outputs.emplace_back("vars JSON", vars.dump());
  outputs.emplace_back("vars text", RenderVariables(vars));

  EXPECT_THAT(report.Text(), HasSubstr("Downloading from https://***@images.example/os/"));
  EXPECT_THAT(vars.dump(), HasSubstr("OsRecoveryPassword"));

  const std::string latin1Password("p@ss/W\xF6rd:1", 11);
  const std::vector<std::string> secrets = {
      "p@ss/Wörd:1",       latin1Password,          "p%40ss%2FW%F6rd%3A1",  "p%40ss%2FW%C3%B6rd%3A1",
      "admin@corp",        "admin%40corp",          HexOf(latin1Password),  Ucs2HexOf(latin1Password),
      HexOf("admin@corp"), Ucs2HexOf("admin@corp"), KeyHex().substr(0, 32),
  };
  for (const auto& [where, text] : outputs) {
    for (const std::string& secret : secrets) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << where << " shows " << secret;
    }
  }
}

// Redacted as it enters the trace, so every output made from it is clean without a filter of its own.
TEST(SecretRedactionTest, ASecretAPasswordVariableOrTheScenarioHoldsEntersTheTraceRedacted) {
  ScenarioMachine run(LoadScenarioText(R"(
name: a driver echoes secrets
drivers: [)" + DriverDirectory() + R"(/test/ProbeDriver.so]
services:
  test-secret-echo: {}
  recovery-settings: {download: {url: "https://images.example/", user: "someone", password: "pw-from-scenario"}}
)",
                                       "echo.yaml"));
  run.RunAll();
  ASSERT_EQ(run.Boots().size(), 1u);
  const BootRecord& boot = run.Boots()[0];
  std::string everything;
  for (const TraceEvent& e : run.machine().trace().Events()) {
    everything += e.summary + "\n";
    for (const auto& [key, value] : e.fields)
      everything += value + "\n";
  }
  for (const std::string& line : boot.screen)
    everything += line + "\n";
  for (const std::string& fault : boot.outcome.faults)
    everything += fault + "\n";
  const Report report = BuildBootReport(run, {});
  everything += report.Json().dump() + report.Text();

  EXPECT_THAT(everything, HasSubstr("typed ***, setting ***"));
  EXPECT_THAT(everything, HasSubstr("driver echoed ***"));
  for (const std::string& secret :
       std::vector<std::string>{"Kx7-hunter", "pw-from-scenario", HexOf("Kx7-hunter"), Ucs2HexOf("Kx7-hunter")})
    EXPECT_THAT(everything, Not(HasSubstr(secret))) << secret;
}

TEST(SecretRedactionTest, UrlCredentialsAreMaskedWholeWhereverTheyAre) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"https://u:p@h/x", "https://***@h/x"},
      // A password with '@', '/' and ':' of its own.
      {"https://admin@corp:p@ss/W:1@agent.example/cfg", "https://***@agent.example/cfg"},
      {"get \"ftp://u:pa/ss@h/1\" now", "get \"ftp://***@h/1\" now"},
      {"https://h/a@b", "https://h/a@b"},
      {"https://h2/2?x=y@z and http://srv/x", "https://h2/2?x=y@z and http://srv/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlCredentials(c.text), c.masked) << c.text;
  }
  Trace trace;
  trace.Record({0, 0, 0, TraceKind::Dialog, "dialog", "Source https://u:secret@h/", {{"lines", "ftp://u:secret@h/"}}});
  EXPECT_THAT(trace.Events()[0].summary, Not(HasSubstr("secret")));
  EXPECT_THAT(trace.Events()[0].fields.at("lines"), Not(HasSubstr("secret")));
}

TEST(SecretRedactionTest, VariableViewsHideSecretsThatAreNotText) {
  // A URL with credentials and a byte outside ASCII reads as neither text form: its hex would
  // spell the credentials.
  const std::string url = "https://admin:p\xF6w@h/";
  const StoredVariable source{u"OsRecoveryOSImageSrc", {}, 6, std::vector<uint8_t>(url.begin(), url.end())};
  EXPECT_EQ(VariableView(source), "(secret, " + std::to_string(url.size()) + " bytes)");
  const StoredVariable admin{u"ZkAdminPassword", {}, 7, {0x41, 0x42, 0x43, 0x00}};
  EXPECT_THAT(VariableView(admin), HasSubstr("secret"));
  const nlohmann::json decoded = DecodeVariables({source, admin});
  EXPECT_THAT(decoded.dump(), Not(HasSubstr(HexOf(url).substr(0, 20))));
  EXPECT_THAT(decoded.dump(), Not(HasSubstr("414243")));
}

}  // namespace
}  // namespace zkemu
