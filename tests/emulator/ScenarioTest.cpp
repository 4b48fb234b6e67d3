#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulator/boot/BootRunner.h"
#include "emulator/platform/Cmos.h"
#include "emulator/platform/Console.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/scenario/ScenarioBuilder.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr EFI_GUID kRecoveryGuid = {0xB4D7EC15, 0x4C55, 0x44CF, {0x8F, 0x08, 0x7D, 0xE5, 0xC2, 0x0E, 0x4E, 0xD0}};
constexpr EFI_GUID kProbeGuid = {0x6D1A5F2E, 0x3B7C, 0x4E11, {0x9A, 0x55, 0x21, 0x0C, 0x7E, 0x42, 0x19, 0x8B}};

TEST(ScenarioTest, LoadsTheWholeModel) {
  const Scenario s = LoadScenarioText(R"(
name: everything
boots: 3
start-time: "2026-03-02 09:15:07"
seed: 99
drivers: [RecoveryAgentDxe]
variables:
  - {name: OsRecoveryNeeded, guid: recovery, attributes: [NV, BS, RT], data: {int: 1, width: 1}}
  - {name: Lang, guid: "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}", attributes: 6, data: {ascii: "en"}}
  - {name: Url, guid: vendor, attributes: [BS], data: {ucs2: "é"}}
  - {name: Raw, guid: factory, data: "01:02 ff"}
  - {name: Wide, guid: factory, data: {int: 0x1122334455667788, width: 8}}
cmos: {0x6B: 1}
input: {keys: [{text: "y"}, {key: enter, at-ms: 20}]}
services:
  pm-timer: {read-cost-us: 2}
expect:
  resets: [{type: warm}]
  variables: [{name: OsRecoveryNeeded, guid: recovery, absent: true}]
  trace: {contains: [{kind: status-code}], absent: [{summary: fault}]}
  faults: false
)",
                                      "all.yaml");
  EXPECT_EQ(s.name, "everything");
  EXPECT_EQ(s.boots, 3u);
  ASSERT_TRUE(s.startTime.has_value());
  EXPECT_EQ(s.startTime->Year, 2026);
  EXPECT_EQ(s.startTime->Second, 7);
  EXPECT_EQ(s.seed, 99u);
  EXPECT_THAT(s.drivers, ElementsAre("RecoveryAgentDxe"));

  ASSERT_EQ(s.variables.size(), 5u);
  EXPECT_EQ(s.variables[0].guid, kRecoveryGuid);
  EXPECT_EQ(s.variables[0].attributes, 7u);
  EXPECT_EQ(s.variables[0].data, std::vector<uint8_t>{1});
  EXPECT_EQ(s.variables[1].attributes, 6u);
  EXPECT_EQ(s.variables[1].data, (std::vector<uint8_t>{'e', 'n', 0}));
  EXPECT_EQ(s.variables[2].data, (std::vector<uint8_t>{0xE9, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.variables[3].attributes, 7u) << "default attributes NV+BS+RT";
  EXPECT_EQ(s.variables[3].data, (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(s.variables[4].data, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  EXPECT_EQ(s.services.count("cmos"), 1u);
  EXPECT_EQ(s.services.count("console-in"), 1u);
  EXPECT_EQ(s.services.count("pm-timer"), 1u);

  ASSERT_TRUE(s.expect.present);
  ASSERT_TRUE(s.expect.resets.has_value());
  EXPECT_EQ(s.expect.resets->at(0).type, EfiResetWarm);
  ASSERT_EQ(s.expect.variables.size(), 1u);
  EXPECT_TRUE(s.expect.variables[0].absent);
  EXPECT_EQ(s.expect.traceContains.at(0).kind, TraceKind::StatusCode);
  EXPECT_EQ(s.expect.traceAbsent.at(0).summary, "fault");
  EXPECT_EQ(s.expect.faults, false);
}

struct BrokenCase {
  const char* name;
  const char* yaml;
  int line;
  const char* message;
};

class ScenarioErrorTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ScenarioErrorTest, ReportsOneLineWithFileAndLine) {
  const BrokenCase& c = GetParam();
  try {
    LoadScenarioText(c.yaml, "broken.yaml");
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("broken.yaml:" + std::to_string(c.line) + ": ", 0), 0u) << what;
    EXPECT_THAT(what, HasSubstr(c.message));
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrorTest,
    ::testing::Values(
        BrokenCase{"UnknownTopLevelKey", "name: x\nvariabels: []\n", 2, "unknown key 'variabels'"},
        BrokenCase{"UnknownVariableKey", "variables:\n  - name: A\n    guid: global\n    date: 01\n", 4,
                   "unknown key 'date'"},
        BrokenCase{"BadGuid", "variables:\n  - {name: A, guid: \"{1234}\", data: 01}\n", 2, "is not a GUID"},
        BrokenCase{"BadAttribute", "variables:\n  - {name: A, guid: global, attributes: [NV, XX], data: 01}\n", 2,
                   "unknown attribute 'XX'"},
        BrokenCase{"TwoDataForms", "variables:\n  - name: A\n    guid: global\n    data: {hex: 01, ascii: a}\n", 4,
                   "exactly one of"},
        BrokenCase{"IntTooWide", "variables:\n  - name: A\n    guid: global\n    data: {int: 256, width: 1}\n", 4,
                   "out of range"},
        BrokenCase{"OddHex", "variables:\n  - {name: A, guid: global, data: \"0\"}\n", 2, "not hex bytes"},
        BrokenCase{"DuplicateVariable",
                   "variables:\n  - {name: A, guid: global, data: 01}\n  - {name: A, guid: global, data: 02}\n", 3,
                   "given twice"},
        // The reader kept one of the two and dropped the other without a word.
        BrokenCase{"RepeatedTopLevelKey", "variables: []\nname: x\nvariables:\n  - {name: A, guid: global, data: 01}\n", 3,
                   "'variables' is given twice"},
        BrokenCase{"RepeatedSettingKey", "variables:\n  - name: A\n    guid: global\n    name: B\n    data: 01\n", 4,
                   "'name' is given twice"},
        BrokenCase{"NotUtf8", "name: x\ndescription: \"caf\xE9\"\n", 2, "not UTF-8"},
        BrokenCase{"UnknownService", "services:\n  nosuch: {}\n", 2, "unknown service 'nosuch'"},
        BrokenCase{"PartUnderServices", "services:\n  cmos: {}\n", 2, "top-level key 'cmos'"},
        BrokenCase{"CmosIndex", "cmos:\n  0x100: 1\n", 2, "out of range"},
        BrokenCase{"UnknownKeyName", "input:\n  keys:\n    - key: entr\n", 3, "unknown key 'entr'"},
        BrokenCase{"PartSettingKey", "cpu:\n  tsc: 5\n", 2, "unknown key 'tsc'"},
        BrokenCase{"BadStartTime", "start-time: \"2026-02-30 10:00\"\n", 1, "start-time"},
        BrokenCase{"BadResetType", "expect:\n  resets: [{type: lukewarm}]\n", 2, "unknown reset type"},
        BrokenCase{"MisspeltTraceKind", "expect:\n  trace:\n    contains: [{kind: dialgo}]\n", 3,
                   "unknown trace kind 'dialgo' (known: agent, "},
        BrokenCase{"YamlSyntax", "name: x\nvariables: [\n  {name: A\n", 4, ""}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(ScenarioTest, UnreadableFileIsOneLineError) {
  try {
    LoadScenarioFile("/nonexistent/machine.yaml");
    FAIL();
  } catch (const ScenarioError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/machine.yaml: cannot read the file: No such file or directory");
  }
}

TEST(ScenarioTest, ShippedSamplesLoad) {
  const char* source = std::getenv("ZK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(source) + "/samples/scenarios")) {
    if (entry.path().extension() != ".yaml") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    EXPECT_NO_THROW(LoadScenarioFile(entry.path().string()));
    ++count;
  }
  EXPECT_GE(count, 2);
}

TEST(ScenarioTest, BuilderWritesAFileThatLoadsToTheSameModel) {
  ScenarioBuilder b;
  b.Name("built")
      .Boots(2)
      .StartTime("2026-05-06 07:08:09")
      .Variable("OsRecoveryNeeded", "recovery", {"NV", "BS", "RT"}, DataInt(1, 1))
      .Variable("Url", "vendor", {"BS"}, DataUcs2("http://h/x"))
      .Cmos(0x6B, 0x01)
      .BootMode(0x11)
      .GuidHob("{3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA}", {1, 2, 3, 4, 5, 6, 7, 8})
      .GraphicsMode(1024, 768)
      .KeyText("ok")
      .Key("enter")
      .Pcd(0x10, "u32", YAML::Node(7))
      .Region(2)
      .Without("status-code")
      .ExpectReset("cold")
      .ExpectVariable("OsRecoveryNeeded", "recovery", DataInt(1, 1))
      .ExpectNoTrace(TraceKind::Fault, "");
  const Scenario built = b.Build();
  const std::string path = ::testing::TempDir() + "/built.yaml";
  b.WriteFile(path);
  const Scenario loaded = LoadScenarioFile(path);

  ASSERT_EQ(loaded.variables.size(), built.variables.size());
  for (size_t i = 0; i < built.variables.size(); ++i) {
    EXPECT_EQ(loaded.variables[i].name, built.variables[i].name);
    EXPECT_EQ(loaded.variables[i].guid, built.variables[i].guid);
    EXPECT_EQ(loaded.variables[i].attributes, built.variables[i].attributes);
    EXPECT_EQ(loaded.variables[i].data, built.variables[i].data);
  }
  EXPECT_EQ(loaded.boots, 2u);
  EXPECT_EQ(loaded.startTime->Minute, 8);
  for (const char* part : {"cmos", "hob-list", "graphics", "console-in", "pcd", "smm-regions", "status-code"}) {
    EXPECT_EQ(loaded.services.count(part), 1u) << part;
  }
  EXPECT_EQ(loaded.expect.resets->size(), 1u);
  EXPECT_EQ(loaded.expect.variables.size(), 1u);
  EXPECT_EQ(loaded.expect.traceAbsent.size(), 1u);
  // The file is the model: written again, it is the same text.
  YAML::Emitter again;
  again << loaded.root;
  EXPECT_EQ(std::string(again.c_str()) + "\n", b.Yaml());

  // And the machine it describes is the one configured.
  ScenarioMachine run(loaded);
  ASSERT_NE(run.Get<CmosService>("cmos"), nullptr);
  EXPECT_EQ(run.Get<CmosService>("cmos")->Byte(0x6B), 0x01);
  EXPECT_EQ(run.Get<ConsoleOutService>("cmos"), nullptr) << "a service is handed out only as its own class";
  EXPECT_EQ(run.FindService("status-code"), nullptr) << "left out with present: false";
  EFI_TIME now{};
  ASSERT_EQ(run.machine().SystemTable()->RuntimeServices->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(now.Year * 10000 + now.Month * 100 + now.Day, 20260506) << "the scenario's start time";
}

// The probe driver resets at its entry while ProbeResetAt is set, and deletes it first: so the
// first boot resets and the second runs through.
ScenarioBuilder ProbeMachine() {
  ScenarioBuilder b;
  b.Boots(3)
      .Drivers({DriverDirectory() + "/test/ProbeDriver.so"})
      .Variable("ProbeResetAt", "{6D1A5F2E-3B7C-4E11-9A55-210C7E42198B}", {"NV", "BS"}, DataUcs2("entry"));
  return b;
}

TEST(ScenarioRunnerTest, BootsAgainAfterEachResetAndChecksExpectations) {
  ScenarioBuilder b = ProbeMachine();
  b.ExpectReset("warm")
      .ExpectNoVariable("ProbeResetAt", "{6D1A5F2E-3B7C-4E11-9A55-210C7E42198B}")
      .ExpectTrace(TraceKind::Boot, "boot 2 begins")
      .ExpectNoFaults();
  ScenarioMachine run(b.Build());
  const std::vector<BootRecord>& boots = run.RunAll();
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].outcome.resetType, EfiResetWarm);
  EXPECT_FALSE(boots[1].outcome.Reset());
  EXPECT_THAT(run.CheckExpectations(), IsEmpty());

  // Boot 1 deleted the trigger and created the volatile entry counter.
  std::vector<std::string> changes;
  for (const VariableChange& c : boots[0].variableChanges) {
    const bool deleted = c.kind == VariableChange::Kind::Deleted;
    changes.push_back((deleted ? "-" : "+") + Ucs2ToUtf8(deleted ? c.before.name : c.after.name));
  }
  EXPECT_THAT(changes, ::testing::UnorderedElementsAre("+ProbeEntries", "-ProbeResetAt"));
  EXPECT_FALSE(run.machine().variables().Find(u"ProbeResetAt", kProbeGuid).has_value());
}

TEST(ScenarioRunnerTest, UnmetExpectationsNameTheirLine) {
  ScenarioBuilder b = ProbeMachine();
  b.ExpectResets(2)
      .ExpectVariable("ProbeResetAt", "{6D1A5F2E-3B7C-4E11-9A55-210C7E42198B}", DataUcs2("entry"))
      .ExpectTrace(TraceKind::StatusCode, "")
      .ExpectNoTrace(TraceKind::Boot, "begins");
  const std::string path = ::testing::TempDir() + "/unmet.yaml";
  b.WriteFile(path);
  ScenarioMachine run(LoadScenarioFile(path));
  run.RunAll();
  const std::vector<std::string> failures = run.CheckExpectations();
  ASSERT_EQ(failures.size(), 4u) << ::testing::PrintToString(failures);
  EXPECT_THAT(failures[0], HasSubstr("expected 2 reset(s), got 1"));
  EXPECT_THAT(failures[1], HasSubstr("variable ProbeResetAt does not exist"));
  EXPECT_THAT(failures[2], HasSubstr("no trace of a status-code event"));
  EXPECT_THAT(failures[3], HasSubstr("unexpected a boot event"));
  for (const std::string& f : failures) {
    EXPECT_EQ(f.rfind(path + ":", 0), 0u) << f;
  }
}

TEST(ScenarioRunnerTest, AnUnmetExpectationOnASecretDoesNotShowIt) {
  constexpr const char* kRecovery = "{B4D7EC15-4C55-44CF-8F08-7DE5C20E4ED0}";
  ScenarioBuilder b = ProbeMachine();
  b.Variable("OsRecoveryPassword", kRecovery, {"BS", "RT"}, DataUcs2("hunter2"))
      .Variable("AgentUrl", kRecovery, {"BS", "RT"}, DataAscii("https://admin:hunter2@example.test/"))
      .ExpectVariable("OsRecoveryPassword", kRecovery, DataUcs2("hunter3"))
      .ExpectVariable("AgentUrl", kRecovery, DataAscii("https://admin:hunter3@example.test/"));
  ScenarioMachine run(b.Build());
  run.RunAll();
  const std::vector<std::string> failures = run.CheckExpectations();
  ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(failures);
  for (const std::string& f : failures) {
    EXPECT_THAT(f, HasSubstr("(secret, "));
    EXPECT_THAT(f, Not(HasSubstr("68 00 75 00"))) << "'hu' as UCS-2";
    EXPECT_THAT(f, Not(HasSubstr("68 75 6E"))) << "'hun' as ASCII";
  }
}

TEST(ScenarioRunnerTest, StateDirectoryCarriesNonVolatileVariablesAndCmos) {
  const std::string dir = ::testing::TempDir() + "/state-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  ScenarioBuilder b = ProbeMachine();
  b.Boots(1).Cmos(0x6C, 0x5A);
  {
    ScenarioMachine first(b.Build());
    std::string error;
    ASSERT_TRUE(first.LoadState(dir, &error)) << error;  // Nothing there yet: the scenario's machine.
    first.RunAll();
    EXPECT_TRUE(first.Boots()[0].outcome.Reset());
    first.Get<CmosService>("cmos")->SetByte(0x6C, 0xA5);
    ASSERT_TRUE(first.SaveState(dir, &error)) << error;
  }
  ScenarioMachine second(b.Build());
  std::string error;
  ASSERT_TRUE(second.LoadState(dir, &error)) << error;
  EXPECT_EQ(second.Get<CmosService>("cmos")->Byte(0x6C), 0xA5);
  second.RunAll();
  EXPECT_FALSE(second.Boots()[0].outcome.Reset()) << "the trigger was consumed in the first invocation";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zkemu
