// Scenarios from C++: the builder writes the same YAML model a scenario file holds, so what a
// test builds goes through the same checks and can be written out and run by hand:
//
//   Scenario s = ScenarioBuilder()
//                    .Variable("OsRecoveryNeeded", "recovery", {"NV", "BS", "RT"}, DataInt(1, 1))
//                    .Cmos(0x6B, 0x01)
//                    .Service("display")
//                    .Build();
//   builder.WriteFile(testing::TempDir() + "/failing.yaml");   // zkemu boot failing.yaml
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/scenario/Scenario.h"

namespace zkemu {

// Data nodes in the forms ReadData accepts.
YAML::Node DataHex(const std::vector<uint8_t>& bytes);
YAML::Node DataUcs2(const std::string& text, bool nul = true);
YAML::Node DataAscii(const std::string& text, bool nul = true);
YAML::Node DataInt(uint64_t value, unsigned width);

class ScenarioBuilder {
 public:
  ScenarioBuilder& Name(const std::string& name);
  ScenarioBuilder& Boots(uint32_t boots);
  ScenarioBuilder& StartTime(const std::string& time);  // "YYYY-MM-DD HH:MM:SS"
  ScenarioBuilder& Seed(uint64_t seed);
  ScenarioBuilder& Drivers(const std::vector<std::string>& drivers);

  // guid: text or one of the short names (global, recovery, vendor, factory).
  ScenarioBuilder& Variable(const std::string& name, const std::string& guid,
                            const std::vector<std::string>& attributes, const YAML::Node& data);
  ScenarioBuilder& Cmos(uint8_t index, uint8_t value);
  ScenarioBuilder& BootMode(uint32_t mode);
  ScenarioBuilder& GuidHob(const std::string& guid, const std::vector<uint8_t>& data);
  ScenarioBuilder& GraphicsMode(uint32_t width, uint32_t height);
  ScenarioBuilder& ConsoleMode(uint32_t columns, uint32_t rows);
  ScenarioBuilder& KeyText(const std::string& text);  // One keystroke per character.
  ScenarioBuilder& Key(const std::string& name);      // enter, esc, up, down, f10...
  ScenarioBuilder& Pcd(uint64_t token, const std::string& type, const YAML::Node& value);
  ScenarioBuilder& PcdInSpace(const std::string& space, uint64_t token, const std::string& type,
                              const YAML::Node& value);
  ScenarioBuilder& RegionDescriptorSize(uint64_t size);
  ScenarioBuilder& Region(uint64_t pages, const std::string& type = "conventional");
  // A built-in service left out of the machine (present: false).
  ScenarioBuilder& Without(const std::string& service);
  // A service present with its settings (any node the service's Configure accepts).
  ScenarioBuilder& Service(const std::string& name, const YAML::Node& settings = YAML::Node(YAML::NodeType::Map));
  // Any top-level setting, for what has no method of its own.
  ScenarioBuilder& Set(const std::string& key, const YAML::Node& value);

  ScenarioBuilder& ExpectResets(uint32_t count);
  ScenarioBuilder& ExpectReset(const std::string& type);
  ScenarioBuilder& ExpectVariable(const std::string& name, const std::string& guid, const YAML::Node& data);
  ScenarioBuilder& ExpectNoVariable(const std::string& name, const std::string& guid);
  ScenarioBuilder& ExpectTrace(std::optional<TraceKind> kind, const std::string& summary);
  ScenarioBuilder& ExpectNoTrace(std::optional<TraceKind> kind, const std::string& summary);
  ScenarioBuilder& ExpectNoFaults();

  const YAML::Node& Root() const { return root_; }
  std::string Yaml() const;
  // Checks the model exactly as a file is checked (throws ScenarioError).
  Scenario Build() const;
  void WriteFile(const std::string& path) const;

 private:
  YAML::Node Section(const char* key);
  YAML::Node root_{YAML::NodeType::Map};
};

}  // namespace zkemu
