// A machine described as data: what it is (variables, CMOS, HOBs, graphics and console, PCD
// values, region table, services and their settings, the user's input) and optionally what must
// come out of running it. Loaded from YAML (LoadScenarioFile) or built in C++ (ScenarioBuilder,
// which produces the same YAML model); both go through the same checks.
//
// Top-level keys:
//   name, description      free text
//   boots                  how many boots to run at most (default 1; a boot that does not end
//                          in a reset ends the run)
//   start-time             "YYYY-MM-DD HH:MM:SS", the wall clock at virtual time 0
//   seed                   the scenario's seed, for tools and reports; a service that draws random
//                          values (tokens, codes) takes its own seed setting
//   drivers                list of driver modules to load (default: both)
//   variables              list of {name, guid, attributes, data}
//   cmos, hobs, graphics, console, input, pcd, regions, cpu, memory-types
//                          settings of the built-in services (see emulator/platform/)
//   services               map: registry name -> settings, for the services that are present
//   expect                 what must come out (see Expectations)
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/ScenarioError.h"
#include "emulator/core/SecretRedactor.h"
#include "emulator/core/Trace.h"
#include "emulator/core/VariableStore.h"
#include "platform/uefi/SystemTable.h"

namespace zkemu {

struct ExpectedReset {
  std::optional<EFI_RESET_TYPE> type;
  std::optional<EFI_STATUS> status;
};

struct ExpectedVariable {
  std::u16string name;
  EFI_GUID guid{};
  bool absent = false;
  std::optional<uint32_t> attributes;
  std::optional<std::vector<uint8_t>> data;
  int line = 0;
};

struct ExpectedTrace {
  std::optional<TraceKind> kind;  // None matches any kind.
  std::string summary;  // Substring of the summary; empty matches any.
  std::optional<uint32_t> boot;
  int line = 0;
};

struct Expectations {
  bool present = false;
  std::optional<std::vector<ExpectedReset>> resets;  // One per boot that reset, in order.
  std::vector<ExpectedVariable> variables;
  std::vector<ExpectedTrace> traceContains;
  std::vector<ExpectedTrace> traceAbsent;
  std::optional<bool> faults;  // false: the run must be free of faults.
};

struct Scenario {
  std::string file;  // Where it came from, for messages ("<builder>" for a built one).
  YAML::Node root;   // The checked model itself.
  std::string name;
  std::string description;
  uint32_t boots = 1;
  std::optional<EFI_TIME> startTime;
  uint64_t seed = 1;
  std::vector<std::string> drivers;  // Empty: both drivers.
  std::vector<StoredVariable> variables;
  // Settings of every service that takes part, built-in services included (keyed by the
  // service's registry name). A vendor service is present only when it has an entry here.
  std::map<std::string, YAML::Node> services;
  Expectations expect;
};

// Throws ScenarioError ("FILE:LINE: what is wrong") for any fault in the description,
// unknown keys and unknown services included.
Scenario LoadScenarioFile(const std::string& path);
Scenario LoadScenarioText(const std::string& text, const std::string& file = "<text>");
Scenario LoadScenario(const YAML::Node& root, const std::string& file);

// The secrets a scenario holds, for zkemu's output filter: the values of its secret variables,
// of every user, username and password setting, and the credentials of every URL in it.
void AddScenarioSecrets(const Scenario& scenario, SecretRedactor& secrets);

// "YYYY-MM-DD HH:MM:SS" (seconds optional).
std::optional<EFI_TIME> ParseTime(const std::string& text);

// The name a scenario gives a reset type ("cold", "warm", "shutdown", "platform-specific"), or
// the number of one without a name.
std::string ResetTypeName(EFI_RESET_TYPE type);

}  // namespace zkemu
