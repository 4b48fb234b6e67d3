// Runtime variables as drivers rely on them: the two-step size protocol, enumeration,
// deletion, refusal of attribute changes, persistence across resets and to a file, and a trace
// that never shows a secret.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

constexpr EFI_GUID kVendor = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};
constexpr uint32_t kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariablesTest : public testing::BootFixture {
 protected:
  EFI_STATUS Set(const CHAR16* name, uint32_t attributes, std::vector<uint8_t> data) {
    return RT()->SetVariable(name, &kVendor, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
};

TEST_F(VariablesTest, GetVariableSizeProtocol) {
  ASSERT_EQ(Set(u"Policy", kNvBsRt, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  UINT32 attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(RT()->GetVariable(u"Policy", &kVendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kNvBsRt);
  uint8_t buffer[8] = {};
  size = 4;
  EXPECT_EQ(RT()->GetVariable(u"Policy", &kVendor, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0);  // Nothing copied into a short buffer.
  size = sizeof buffer;
  ASSERT_EQ(RT()->GetVariable(u"Policy", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 5);
  size = sizeof buffer;
  EXPECT_EQ(RT()->GetVariable(u"Policy", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RT()->GetVariable(u"Absent", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(RT()->GetVariable(u"Policy", &gEfiGlobalVariableGuid, nullptr, &size, buffer), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, SetVariableRules) {
  ASSERT_EQ(Set(u"Flag", kBs, {1}), EFI_SUCCESS);
  struct Case {
    const char* name;
    const CHAR16* variable;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
    bool fault;
  };
  const Case cases[] = {
      {"attribute change refused", u"Flag", kNvBs, {2}, EFI_INVALID_PARAMETER, true},
      {"runtime without boot-service access", u"New", EFI_VARIABLE_RUNTIME_ACCESS, {1}, EFI_INVALID_PARAMETER, false},
      {"non-volatile without any access", u"New", EFI_VARIABLE_NON_VOLATILE, {1}, EFI_INVALID_PARAMETER, false},
      {"unknown attribute bit", u"New", kBs | 0x100, {1}, EFI_INVALID_PARAMETER, false},
      {"authenticated write",
       u"New",
       kBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       {1},
       EFI_UNSUPPORTED,
       false},
      {"empty name", u"", kBs, {1}, EFI_INVALID_PARAMETER, false},
      {"delete of an absent variable", u"New", kBs, {}, EFI_NOT_FOUND, false},
      {"too large", u"Big", kBs, std::vector<uint8_t>(0x10000, 7), EFI_OUT_OF_RESOURCES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(c.variable, c.attributes, c.data), c.status);
    EXPECT_EQ(TakeFaults().size(), c.fault ? 1u : 0u);
  }
  EXPECT_EQ(Variable(u"Flag", kVendor)->data, std::vector<uint8_t>{1});

  // What only the firmware sets is refused to everyone else, deletion included; the same name
  // under another GUID is an ordinary variable.
  SetVariable(u"BootOptionSupport", gEfiGlobalVariableGuid, kBs | EFI_VARIABLE_RUNTIME_ACCESS, {1, 0, 0, 0});
  for (uint32_t attributes : {kBs | EFI_VARIABLE_RUNTIME_ACCESS, 0u}) {
    SCOPED_TRACE(attributes);
    EXPECT_EQ(RT()->SetVariable(u"BootOptionSupport", &gEfiGlobalVariableGuid, attributes, 4, "\2\0\0\0"),
              EFI_WRITE_PROTECTED);
    ExpectFault("BootOptionSupport: a read-only variable");
  }
  EXPECT_EQ(Variable(u"BootOptionSupport", gEfiGlobalVariableGuid)->data, (std::vector<uint8_t>{1, 0, 0, 0}));
  // BootCurrent is the boot manager's: a firmware component that boots an option records it
  // there while boot services run.
  const uint16_t current = 2;
  EXPECT_EQ(RT()->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, kBs | EFI_VARIABLE_RUNTIME_ACCESS, 2, &current),
            EFI_SUCCESS);
  EXPECT_EQ(RT()->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RT()->SetVariable(u"SecureBoot", &gEfiGlobalVariableGuid, kBs, 1, "\1"), EFI_WRITE_PROTECTED);
  ExpectFault("SecureBoot: a read-only variable");
  EXPECT_EQ(Set(u"SecureBoot", kBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"SecureBoot", 0, {}), EFI_SUCCESS);

  // Append adds to the data; size 0 deletes; so do attributes 0.
  ASSERT_EQ(Set(u"Flag", kBs | EFI_VARIABLE_APPEND_WRITE, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"Flag", kVendor)->data, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(Set(u"Flag", kBs, {}), EFI_SUCCESS);
  EXPECT_FALSE(Variable(u"Flag", kVendor));
  ASSERT_EQ(Set(u"Other", kNvBs, {9}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", 0, {9}), EFI_SUCCESS);
  EXPECT_FALSE(Variable(u"Other", kVendor));
}

TEST_F(VariablesTest, QueryVariableInfoChecksItsAttributes) {
  ASSERT_EQ(Set(u"Some", kNvBs, std::vector<uint8_t>(100, 1)), EFI_SUCCESS);
  UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
  ASSERT_EQ(RT()->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxSize), EFI_SUCCESS);
  EXPECT_LT(remaining, maxStorage);
  EXPECT_GT(maxSize, 0u);
  struct Case {
    const char* name;
    uint32_t attributes;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no attributes", 0, EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS,
       EFI_INVALID_PARAMETER},
      {"unknown bit", kBs | 0x200, EFI_INVALID_PARAMETER},
      {"append is no storage kind", kBs | EFI_VARIABLE_APPEND_WRITE, EFI_INVALID_PARAMETER},
      {"authenticated storage", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {"hardware error records", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RT()->QueryVariableInfo(c.attributes, &maxStorage, &remaining, &maxSize), c.status);
  }
  EXPECT_EQ(RT()->QueryVariableInfo(kBs, nullptr, &remaining, &maxSize), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, InjectedWriteFailureHitsOnlyTheNthWrite) {
  machine.FailVariableWrite(2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"First", kBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Second", kBs, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"Third", kBs, {3}), EFI_SUCCESS);
  EXPECT_FALSE(Variable(u"Second", kVendor));
  EXPECT_TRUE(TraceHas(TraceKind::Variable, "failure injected"));
}

TEST_F(VariablesTest, GetNextVariableNameWalksAllThenNotFound) {
  ASSERT_EQ(Set(u"A", kBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(RT()->SetVariable(u"LongerName", &gEfiGlobalVariableGuid, kBs, 1, "x"), EFI_SUCCESS);
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // A caller whose buffer just fits the previous name: the longer one needs the size protocol.
    UINTN given = (std::char_traits<char16_t>::length(name) + 1) * 2;
    UINTN size = given;
    EFI_STATUS status = RT()->GetNextVariableName(&size, name, &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      EXPECT_GT(size, given);
      status = RT()->GetNextVariableName(&size, name, &guid);
    }
    if (status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.push_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"LongerName"}));
  // A name that is not there is refused, and so is one not terminated within the size given.
  CHAR16 bogus[] = u"Nope";
  UINTN size = sizeof bogus;
  EXPECT_EQ(RT()->GetNextVariableName(&size, bogus, &guid), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(RT()->GetNextVariableName(&size, bogus, &guid), EFI_INVALID_PARAMETER);

  // An empty name starts over; a name deleted since the last call cannot be continued from.
  name[0] = 0;
  size = sizeof name;
  ASSERT_EQ(RT()->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"A");
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(Set(u"A", 0, {}), EFI_SUCCESS);
  size = sizeof name;
  EXPECT_EQ(RT()->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RT()->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, AfterExitBootServicesOnlyRuntimeVariablesExist) {
  ASSERT_EQ(Set(u"BootOnly", kNvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", kNvBsRt, {2}), EFI_SUCCESS);
  UINTN size = 0, key = 0;
  ASSERT_EQ(BS()->GetMemoryMap(&size, nullptr, &key, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, nullptr, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(BS()->ExitBootServices(machine.FirmwareImageHandle(), key), EFI_SUCCESS);

  uint8_t data[4] = {};
  size = sizeof data;
  EXPECT_EQ(RT()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(RT()->GetVariable(u"Runtime", &kVendor, nullptr, &size, data), EFI_SUCCESS);
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  size = sizeof name;
  ASSERT_EQ(RT()->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Runtime");
  size = sizeof name;
  EXPECT_EQ(RT()->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);

  struct Case {
    const char* name;
    const CHAR16* variable;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"new boot-service variable", u"New", kBs, {1}, EFI_INVALID_PARAMETER},
      {"hidden one rewritten", u"BootOnly", kNvBsRt, {3}, EFI_INVALID_PARAMETER},
      {"hidden one deleted", u"BootOnly", 0, {}, EFI_NOT_FOUND},
      {"runtime one rewritten", u"Runtime", kNvBsRt, {4}, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(c.variable, c.attributes, c.data), c.status);
  }
  EXPECT_EQ(Variable(u"BootOnly", kVendor)->data, std::vector<uint8_t>{1});
  EXPECT_EQ(Variable(u"Runtime", kVendor)->data, std::vector<uint8_t>{4});
  // The next boot sees them all again.
  machine.BeginBoot();
  size = sizeof data;
  EXPECT_EQ(RT()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(VariablesTest, NonVolatileSurviveResetsAndFilesVolatileDoNot) {
  ASSERT_EQ(Set(u"Kept", kNvBs, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Dropped", kBs, {3}), EFI_SUCCESS);
  machine.BeginBoot();
  EXPECT_TRUE(Variable(u"Kept", kVendor));
  EXPECT_FALSE(Variable(u"Dropped", kVendor));

  std::string path = (std::filesystem::temp_directory_path() / ("zkemu-vars-" + std::to_string(getpid()) + ".json"));
  std::string error;
  ASSERT_TRUE(machine.variables().SaveNonVolatile(path, &error)) << error;
  EmulatedMachine other;
  ASSERT_TRUE(other.variables().LoadNonVolatile(path, &error)) << error;
  machine.Activate();
  auto v = other.variables().Find(u"Kept", kVendor);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->attributes, kNvBs);
  EXPECT_EQ(v->data, (std::vector<uint8_t>{1, 2}));

  std::ofstream(path) << "{\"format\": \"zkemu-variables-1\", \"variables\": [{\"name\": \"X\"}]}";
  EXPECT_FALSE(other.variables().LoadNonVolatile(path, &error));
  EXPECT_NE(error.find("variable 0"), std::string::npos);
  std::filesystem::remove(path);
}

TEST_F(VariablesTest, WritesAreTracedWithSecretsRedacted) {
  ASSERT_EQ(Set(u"Visible", kBs, {0xAB, 0xCD}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"OsRecoveryPassword", kBs, {'s', 'e', 'c', 'r', 'e', 't'}), EFI_SUCCESS);
  const char url[] = "https://admin:secret@example.test/img";
  ASSERT_EQ(Set(u"SomeUrl", kBs, std::vector<uint8_t>(url, url + sizeof url)), EFI_SUCCESS);
  std::vector<TraceEvent> writes = Events(TraceKind::Variable);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].fields["data"], "abcd");
  EXPECT_EQ(writes[0].fields["attributes"], "2");
  EXPECT_EQ(writes[1].fields["data"], "<redacted>");
  EXPECT_EQ(writes[1].fields["size"], "6");
  EXPECT_EQ(writes[2].fields["data"], "<redacted>");
  for (const TraceEvent& e : machine.trace().Events()) {
    EXPECT_EQ(e.summary.find("736563726574"), std::string::npos);
    for (const auto& [k, value] : e.fields) {
      EXPECT_EQ(value.find("736563726574"), std::string::npos) << k;
    }
  }
}

TEST_F(VariablesTest, TimeFollowsTheVirtualClock) {
  machine.SetStartTime({2026, 2, 28, 23, 59, 30, 0, 0, 60, 0, 0});
  machine.clock().Advance(45 * 1000000ull);
  EFI_TIME now{};
  ASSERT_EQ(RT()->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2026);
  EXPECT_EQ(now.Month, 3);
  EXPECT_EQ(now.Day, 1);
  EXPECT_EQ(now.Minute, 0);
  EXPECT_EQ(now.Second, 15);
  EXPECT_EQ(now.TimeZone, 60);

  EFI_TIME set = {2024, 2, 29, 12, 0, 0, 0, 0, 0x07FF, 0, 0};
  ASSERT_EQ(RT()->SetTime(&set), EFI_SUCCESS);
  machine.clock().Advance(61 * 1000000ull);
  ASSERT_EQ(RT()->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2024);
  EXPECT_EQ(now.Day, 29);
  EXPECT_EQ(now.Minute, 1);
  EXPECT_EQ(now.Second, 1);
  EFI_TIME invalid[] = {{2023, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0},
                        {2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                        {2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0},
                        {2024, 1, 1, 0, 0, 0, 0, 0, 2000, 0, 0}};
  for (EFI_TIME& t : invalid) {
    EXPECT_EQ(RT()->SetTime(&t), EFI_INVALID_PARAMETER) << t.Year << "-" << int(t.Month) << "-" << int(t.Day);
  }
}

}  // namespace
}  // namespace zkemu
