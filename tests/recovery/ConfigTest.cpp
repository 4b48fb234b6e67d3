// The recovery configuration on the emulated machine: loading from the settings provider,
// preparing the download, exporting the agent configuration, and what the trace may show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/RecoveryVariables.h"
#include "tests/recovery/FreedSecretWatch.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

constexpr const char* kSettings =
    "{download: {url: 'https://images.example/os/', user: 'svc', password: 'p@host.example/'},"
    " agent: {url: 'https://agent.example/cfg', user: 'agent', password: 'agent-secret'},"
    " signing-key: '" /* 256 bytes */;

std::string SettingsYaml(const std::string& extra = "") {
  std::string key;
  for (int i = 0; i < 256; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", i);
    key += byte;
  }
  return std::string(kSettings) + key + "'" + extra + "}";
}

std::string Str(const CHAR8* s) { return s == nullptr ? "(null)" : s; }
std::string Ucs2(const char16_t* s) { return std::string(s, s + std::char_traits<char16_t>::length(s)); }

Bytes AsciiBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Ucs2Bytes(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

class ConfigTest : public RecoveryCoreTest {
 protected:
  std::optional<Bytes> Agent(const std::u16string& name) {
    std::optional<zkemu::StoredVariable> v = Variable(name, gZkRecoveryAgentVariableGuid);
    if (!v) {
      return std::nullopt;
    }
    EXPECT_EQ(v->attributes, 6u) << "exported variables are volatile";
    return v->data;
  }
  // No trace event may carry a secret, in its summary or any field.
  void ExpectNoSecretInTrace(std::initializer_list<std::string> secrets) {
    for (const zkemu::TraceEvent& e : machine.trace().Events()) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(e.summary.find(secret), std::string::npos) << e.kind << ": " << e.summary;
        for (const auto& [key, value] : e.fields) {
          EXPECT_EQ(value.find(secret), std::string::npos) << e.kind << "." << key << " = " << value;
        }
      }
    }
  }
};

TEST_F(ConfigTest, LoadNarrowsTheSettingsAndFreesTheProvidersStrings) {
  AddService("recovery-settings", SettingsYaml());
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    for (UINT32 mode : {kLoadDownloadSettings, kLoadAgentSettings}) {
      SCOPED_TRACE(mode);
      const int64_t before = PoolBalance();
      RecoveryConfig config{};
      ASSERT_EQ(probe->LoadConfig(mode, &config), EFI_SUCCESS);
      EXPECT_EQ(Str(config.Url), mode == 1 ? "https://images.example/os/" : "https://agent.example/cfg");
      EXPECT_EQ(Str(config.UserName), mode == 1 ? "svc" : "agent");
      EXPECT_EQ(Str(config.Password), mode == 1 ? "p@host.example/" : "agent-secret");
      EXPECT_EQ(config.SigningKey[0], 0x00);
      EXPECT_EQ(config.SigningKey[255], 0xFF);
      probe->FreeConfig(&config);
      EXPECT_EQ(PoolBalance(), before) << "no pool left behind";
    }
  });
  ExpectNoSecretInTrace({"p@host.example/", "agent-secret", "svc"});
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no provider
    UINT32 mode;
    EFI_STATUS status;
  } cases[] = {
      {"no provider", std::nullopt, 1, EFI_NOT_FOUND},
      {"mode 3", "{}", 3, EFI_INVALID_PARAMETER},
      {"a NULL string", "{null-strings: [password]}", 1, EFI_INVALID_PARAMETER},
      {"provider fails", "{status: {GetAgentSettings: EFI_DEVICE_ERROR}}", 2, EFI_DEVICE_ERROR},
      {"a string of a million characters", "{download: {password: '" + std::string(1000000, 'x') + "'}}", 1,
       EFI_INVALID_PARAMETER},
      {"one character less", "{download: {password: '" + std::string(999999, 'x') + "'}}", 1, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveService("recovery-settings");
    if (c.settings) {
      AddService("recovery-settings", *c.settings);
    }
    BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
      const int64_t before = PoolBalance();
      RecoveryConfig config{};
      EXPECT_EQ(probe->LoadConfig(c.mode, &config), c.status);
      probe->FreeConfig(&config);
      EXPECT_EQ(PoolBalance(), before);
    });
  }
}

TEST_F(ConfigTest, WideCharactersKeepTheirLowByte) {
  AddService("recovery-settings", "{download: {url: 'http://h/\u0141', user: '\u0162x', password: ''}}");
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->LoadConfig(1, &config), EFI_SUCCESS);
    EXPECT_EQ(Str(config.Url), "http://h/A");
    EXPECT_EQ(Str(config.UserName), "bx");
    probe->FreeConfig(&config);
  });
}

TEST_F(ConfigTest, PrepareKeepsTheEscapedUrlAndTheKeyOnce) {
  AddService("recovery-settings", SettingsYaml());
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->PrepareDownload(&config), EFI_SUCCESS);
    const CHAR16* url = probe->DownloadUrl();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::u16string(url), u"https://svc:p%40host.example%2F@images.example/os/");
    probe->FreeConfig(&config);
    RecoveryConfig again{};
    EXPECT_EQ(probe->PrepareDownload(&again), EFI_ALREADY_STARTED);
    probe->FreeConfig(&again);
  });
  ExpectNoSecretInTrace({"p@host.example/", "p%40host"});
}

TEST_F(ConfigTest, PrepareWithoutAUsableUrlLeavesNoDownloadUrl) {
  const struct {
    const char* name;
    std::string settings;
  } cases[] = {
      {"upper-case scheme", "{download: {url: 'HTTPS://images.example/', user: u, password: p}}"},
      // Every '!' is escaped to three characters: the composed URL outgrows the string functions.
      {"composed URL of a million characters",
       "{download: {url: 'https://images.example/', user: '" + std::string(340000, '!') + "', password: p}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveService("recovery-settings");
    AddService("recovery-settings", c.settings);
    BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
      const int64_t before = PoolBalance();
      RecoveryConfig config{};
      EXPECT_EQ(probe->PrepareDownload(&config), EFI_SUCCESS);
      EXPECT_EQ(probe->DownloadUrl(), nullptr);
      probe->FreeConfig(&config);
      EXPECT_EQ(PoolBalance(), before + 256) << "only the key copy stays";
    });
  }
}

struct ExportCase {
  const char* name;
  const char* settings;
  Bytes needed;  // empty: OsRecoveryNeeded absent
  UINT32 type;
  uint8_t managed;
  std::optional<uint32_t> triggerFlags;
};

const ExportCase kExportCases[] = {
    {"ManagedTwo", "{trigger-flags: 0x5, config-flags: 0x30}", {2}, RECOVERY_REQUEST_USER, 2, 5},
    {"NotManagedUser", "{trigger-flags: 0x5, config-flags: 0x30}", {}, RECOVERY_REQUEST_USER, 0, std::nullopt},
    {"NotManagedApplication", "{trigger-flags: 0x5, config-flags: 0x30}", {0}, RECOVERY_REQUEST_APPLICATION, 0, 5},
    {"TriggerFlagsFail",
     "{config-flags: 0x30, status: {GetTriggerFlags: EFI_DEVICE_ERROR}}",
     {1},
     RECOVERY_REQUEST_USER,
     1,
     0},
};

class ExportCases : public ConfigTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportCases, WritesTheTableOfVariables) {
  const ExportCase& c = GetParam();
  AddService("recovery-settings",
             SettingsYaml(std::string(", ") + std::string(c.settings).substr(1, std::string(c.settings).size() - 2)));
  if (!c.needed.empty()) {
    SetRecoveryVariable(u"OsRecoveryNeeded", c.needed);
  }
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->LoadConfig(kLoadAgentSettings, &config), EFI_SUCCESS);
    EXPECT_EQ(probe->ExportAgent(c.type, &config), EFI_SUCCESS);
    probe->FreeConfig(&config);
  });
  const std::string src = "https://agent.example/cfg";
  EXPECT_EQ(Agent(u"OsRecoveryOSImageSrc"), Bytes(src.begin(), src.end() + 1));
  const std::string user = "agent";
  EXPECT_EQ(Agent(u"OsRecoveryUsername"), Bytes(user.begin(), user.end() + 1));
  const std::string password = "agent-secret";
  EXPECT_EQ(Agent(u"OsRecoveryPassword"), Bytes(password.begin(), password.end() + 1)) << "kept raw";
  ASSERT_TRUE(Agent(u"OsRecoveryImageSign"));
  EXPECT_EQ(Agent(u"OsRecoveryImageSign")->size(), 256u);
  EXPECT_EQ(Agent(u"OsRecoveryManaged"), Bytes{c.managed});
  if (c.triggerFlags) {
    const uint32_t v = *c.triggerFlags;
    EXPECT_EQ(Agent(u"OsRecoveryTriggerFlags"),
              (Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}));
  } else {
    EXPECT_FALSE(Agent(u"OsRecoveryTriggerFlags"));
  }
  EXPECT_EQ(Agent(u"OsRecoveryConfigFlags"), (Bytes{0x30, 0, 0, 0}));
  ExpectNoSecretInTrace({"agent-secret"});
}

INSTANTIATE_TEST_SUITE_P(Export, ExportCases, ::testing::ValuesIn(kExportCases),
                         [](const ::testing::TestParamInfo<ExportCase>& info) { return info.param.name; });

// The key the settings stand-in reads from a PEM file is the RSA modulus, as openssl sees it.
TEST_F(ConfigTest, SigningKeyFromAPublicKeyFileIsItsModulus) {
  const std::string pem = std::string(ZKEMU_SOURCE_DIR) + "/samples/scenarios/recovery-signing-key.pub.pem";
  FILE* pipe = ::popen(("openssl rsa -pubin -modulus -noout -in " + pem).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  const std::string text = line;
  ASSERT_EQ(text.rfind("Modulus=", 0), 0u) << text;
  Bytes modulus;
  for (size_t i = 8; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i += 2) {
    modulus.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  ASSERT_EQ(modulus.size(), 256u);

  AddService("recovery-settings", "{signing-key-file: " + pem + "}");
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->LoadConfig(kLoadAgentSettings, &config), EFI_SUCCESS);
    EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_USER, &config), EFI_SUCCESS);
    probe->FreeConfig(&config);
  });
  EXPECT_EQ(Agent(u"OsRecoveryImageSign"), modulus);
}

// A failing write stops the export there and is logged; nothing after it is written.
TEST_F(ConfigTest, ExportStopsAtTheFirstFailingWrite) {
  AddService("recovery-settings", SettingsYaml());
  SetVariable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid, 7, Bytes(48, 0));
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->LoadConfig(kLoadAgentSettings, &config), EFI_SUCCESS);
    machine.FailVariableWrite(3, EFI_WRITE_PROTECTED);  // OsRecoveryPassword
    EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_APPLICATION, &config), EFI_WRITE_PROTECTED);
    probe->FreeConfig(&config);
  });
  EXPECT_TRUE(Agent(u"OsRecoveryOSImageSrc"));
  EXPECT_TRUE(Agent(u"OsRecoveryUsername"));
  for (const char16_t* name : {u"OsRecoveryPassword", u"OsRecoveryImageSign", u"OsRecoveryManaged",
                               u"OsRecoveryTriggerFlags", u"OsRecoveryConfigFlags"}) {
    EXPECT_FALSE(Agent(name)) << Ucs2(name);
  }
  EXPECT_EQ(Variable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid)->data[44], 4);
}

// Every allocation of a load, prepare and compose may fail: the status says so and nothing
// stays allocated once the config is freed.
TEST_F(ConfigTest, AllocationFailuresLeaveNothingBehind) {
  AddService("recovery-settings", SettingsYaml());
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    for (uint64_t nth = 1; nth <= 12; ++nth) {
      SCOPED_TRACE(nth);
      const int64_t before = PoolBalance();
      RecoveryConfig config{};
      machine.FailAllocation(nth);
      const EFI_STATUS load = probe->LoadConfig(kLoadDownloadSettings, &config);
      EXPECT_TRUE(load == EFI_SUCCESS || load == EFI_OUT_OF_RESOURCES) << load;
      CHAR8* url = nullptr;
      if (load == EFI_SUCCESS) {
        const EFI_STATUS compose = probe->ComposeUrl(&config, &url);
        EXPECT_TRUE(compose == EFI_SUCCESS || compose == EFI_OUT_OF_RESOURCES) << compose;
      }
      probe->FreePool(url);
      probe->FreeConfig(&config);
      machine.FailAllocation(0);
      EXPECT_EQ(PoolBalance(), before);
    }
  });
}

TEST_F(ConfigTest, EmptyStringsAreNotExported) {
  AddService("recovery-settings", "{agent: {url: '', user: '', password: 'x'}}");
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    ASSERT_EQ(probe->LoadConfig(kLoadAgentSettings, &config), EFI_SUCCESS);
    EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_USER, &config), EFI_SUCCESS);
    probe->FreeConfig(&config);
  });
  EXPECT_FALSE(Agent(u"OsRecoveryOSImageSrc"));
  EXPECT_FALSE(Agent(u"OsRecoveryUsername"));
  EXPECT_TRUE(Agent(u"OsRecoveryPassword"));
}

TEST_F(ConfigTest, ExportWithoutTheProviderFailsAndIsLogged) {
  SetVariable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid, 7, Bytes(48, 0));
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    RecoveryConfig config{};
    EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_USER, &config), EFI_NOT_FOUND);
  });
  EXPECT_TRUE(Agent(u"OsRecoveryManaged")) << "written before the provider is looked up";
  EXPECT_FALSE(Agent(u"OsRecoveryConfigFlags"));
  EXPECT_EQ(Variable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid)->data[44], 4);
}

// Every buffer that held the user name or password, the provider's strings, the narrowed
// copies and the composed URL, is wiped before it goes back to the pool, on the error paths
// too. The U+0100 in the password narrows to a NUL, which must not hide the rest from the wipe.
TEST_F(ConfigTest, SecretsAreWipedBeforeTheyAreFreed) {
  AddService("recovery-settings",
             "{download: {url: 'https://images.example/os/', user: 'admin@corp', password: 'p@ss/W\u00f6rd:1'},"
             " agent: {url: 'https://admin@corp:agent-pw@agent.example/', user: 'admin@corp',"
             " password: 'ab\u0100hidden-tail'}}");
  const std::vector<Bytes> secrets = {
      AsciiBytes("admin@corp"),     Ucs2Bytes(u"admin@corp"),       AsciiBytes("admin%40corp"),
      AsciiBytes("p@ss/W\xF6rd:1"), Ucs2Bytes(u"p@ss/W\u00f6rd:1"), AsciiBytes("p%40ss%2FW%F6rd%3A1"),
      AsciiBytes("agent-pw"),       Ucs2Bytes(u"agent-pw"),         AsciiBytes("hidden-tail"),
      Ucs2Bytes(u"hidden-tail"),
  };
  BootProbeAndRun([&](RecoveryCoreProbeProtocol* probe) {
    FreedSecretWatch watch(BS(), secrets);
    for (uint64_t nth = 0; nth <= 10; ++nth) {
      SCOPED_TRACE(nth);
      machine.FailAllocation(nth);
      RecoveryConfig download{};
      probe->PrepareDownload(&download);
      probe->FreeConfig(&download);
      machine.FailAllocation(0);
      machine.FailAllocation(nth);
      RecoveryConfig agent{};
      if (probe->LoadConfig(kLoadAgentSettings, &agent) == EFI_SUCCESS) {
        machine.FailAllocation(0);
        EXPECT_EQ(probe->ExportAgent(RECOVERY_REQUEST_USER, &agent), EFI_SUCCESS);
      }
      probe->FreeConfig(&agent);
      machine.FailAllocation(0);
    }
    EXPECT_TRUE(watch.Leaks().empty()) << "freed holding " << watch.Leaks().size() << " secrets, first "
                                       << (watch.Leaks().empty() ? "" : watch.Leaks().front());
  });
}

}  // namespace
}  // namespace zk::recovery::testing
