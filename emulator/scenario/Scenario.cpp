/*
 * Turns a YAML description of a machine into a Scenario, checking it as fully as it can at load
 * time so that mistakes are reported with file and line before anything runs. Loading goes from
 * file to text to parsed node, and LoadScenario then hands sections to the readers above it. Those
 * readers know only nodes; the file name is added to their errors in one place. Service settings
 * are tried out on a throwaway service and kept as YAML. A separate pass over a loaded scenario
 * collects the values that must be redacted.
 */
#include "emulator/scenario/Scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "emulator/core/HostFiles.h"
#include "emulator/core/Service.h"
#include "emulator/platform/BuiltInServices.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// Checks each variable against those already read, so the list ends up with unique pairs of name
// and GUID.
void ReadVariables(const YAML::Node& list, Scenario& scenario) {
  RequireSequence(list, "variables");
  for (const YAML::Node& item : list) {
    CheckKeys(item, {"name", "guid", "attributes", "data"}, "a variable");
    RequireKeys(item, {"name", "guid", "data"}, "a variable");
    StoredVariable variable;
    std::optional<std::u16string> name = Utf8ToUcs2(ReadString(item["name"]));
    if (!name || name->empty()) {
      FailAt(item["name"], "a variable name must be non-empty UCS-2 text");
    }
    variable.name = *name;
    variable.guid = ReadGuid(item["guid"]);
    // Without attributes the variable gets 7: non-volatile with boot service and runtime access.
    variable.attributes =
        item["attributes"] ? ReadAttributes(item["attributes"])
                           : EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    // The default above has this access, so the check can fail only when the attributes key is
    // given and there is a node to point at.
    if ((variable.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      FailAt(item["attributes"], "a stored variable needs BS access");
    }
    variable.data = ReadData(item["data"]);
    // Empty data means deletion to SetVariable, so a stored variable always has some.
    if (variable.data.empty()) {
      FailAt(item["data"], "a variable needs at least one byte of data");
    }
    // Name and GUID together form the key; the same name under two GUIDs is allowed.
    for (const StoredVariable& other : scenario.variables) {
      if (other.name == variable.name && other.guid == variable.guid) {
        FailAt(item, "variable '" + ReadString(item["name"]) + "' is given twice");
      }
    }
    scenario.variables.push_back(std::move(variable));
  }
}

EFI_RESET_TYPE ReadResetType(const YAML::Node& node) {
  const std::string text = ReadString(node);
  if (text == "cold")
    return EfiResetCold;
  if (text == "warm")
    return EfiResetWarm;
  if (text == "shutdown")
    return EfiResetShutdown;
  if (text == "platform-specific")
    return EfiResetPlatformSpecific;
  // FailAt must not return, as there is no reset type to give back after it.
  FailAt(node, "unknown reset type '" + text + "' (known: cold, warm, shutdown, platform-specific)");
}

// Used for both the contains and the absent list; what names the list in the error.
std::vector<ExpectedTrace> ReadTraceList(const YAML::Node& list, const char* what) {
  RequireSequence(list, what);
  std::vector<ExpectedTrace> out;
  for (const YAML::Node& item : list) {
    CheckKeys(item, {"kind", "summary", "boot"}, "a trace expectation");
    ExpectedTrace t;
    // An empty kind counts as not given, leaving the summary to select the entry.
    if (const std::string kind = StringOr(item, "kind", ""); !kind.empty()) {
      t.kind = TraceKind::Named(kind);
      if (!t.kind) {
        std::string message = "unknown trace kind '" + kind + "' (known:";
        // The colon at the end of the message marks the first name, which gets a space; the later
        // ones get a comma.
        for (TraceKind k : TraceKind::All())
          message.append(message.back() == ':' ? " " : ", ").append(k.name());
        FailAt(item["kind"], message + ")");
      }
    }
    t.summary = StringOr(item, "summary", "");
    if (item["boot"]) {
      t.boot = static_cast<uint32_t>(ReadUint(item["boot"], UINT32_MAX));
    }
    // A boot number alone would not say which entry is meant.
    if (!t.kind && t.summary.empty()) {
      FailAt(item, "a trace expectation needs a kind or a summary");
    }
    // YAML marks count lines from 0, reports from 1.
    t.line = item.Mark().line + 1;
    out.push_back(std::move(t));
  }
  return out;
}

Expectations ReadExpect(const YAML::Node& node) {
  CheckKeys(node, {"resets", "variables", "trace", "faults"}, "expect");
  Expectations e;
  e.present = true;
  if (const YAML::Node resets = node["resets"]) {
    std::vector<ExpectedReset> list;
    // A plain number is a shorthand for that many resets with no type or status required: 2 gives
    // two blank expectations. A list can state either for each reset.
    if (resets.IsScalar()) {
      list.resize(ReadUint(resets, 64));
    } else {
      RequireSequence(resets, "resets");
      for (const YAML::Node& item : resets) {
        CheckKeys(item, {"type", "status"}, "an expected reset");
        ExpectedReset r;
        if (item["type"])
          r.type = ReadResetType(item["type"]);
        if (item["status"])
          r.status = ReadUint(item["status"]);
        list.push_back(r);
      }
    }
    e.resets = std::move(list);
  }
  if (const YAML::Node variables = node["variables"]) {
    RequireSequence(variables, "expected variables");
    for (const YAML::Node& item : variables) {
      CheckKeys(item, {"name", "guid", "absent", "attributes", "data"}, "an expected variable");
      RequireKeys(item, {"name", "guid"}, "an expected variable");
      ExpectedVariable v;
      v.name = Utf8ToUcs2(ReadString(item["name"])).value_or(u"");
      v.guid = ReadGuid(item["guid"]);
      v.absent = BoolOr(item, "absent", false);
      if (item["attributes"])
        v.attributes = ReadAttributes(item["attributes"]);
      if (item["data"])
        v.data = ReadData(item["data"]);
      // Attributes or data would describe a variable that is expected not to exist, so the
      // combination is refused as a contradiction.
      if (v.absent && (v.attributes || v.data)) {
        FailAt(item, "an absent variable has no attributes or data");
      }
      v.line = item.Mark().line + 1;
      e.variables.push_back(std::move(v));
    }
  }
  if (const YAML::Node trace = node["trace"]) {
    CheckKeys(trace, {"contains", "absent"}, "expect.trace");
    if (trace["contains"])
      e.traceContains = ReadTraceList(trace["contains"], "trace.contains");
    if (trace["absent"])
      e.traceAbsent = ReadTraceList(trace["absent"], "trace.absent");
  }
  if (node["faults"]) {
    e.faults = ReadBool(node["faults"]);
  }
  return e;
}

// Creates and configures the service once, so that its settings are checked at load time.
void CheckService(const std::string& name, const YAML::Node& keyNode, const YAML::Node& settings) {
  // A registry entry maps a service name to a function that creates the service.
  auto it = ServiceRegistry().find(name);
  if (it == ServiceRegistry().end()) {
    std::string known;
    for (const auto& [n, f] : ServiceRegistry()) {
      known += known.empty() ? n : ", " + n;
    }
    FailAt(keyNode, "unknown service '" + name + "' (known: " + known + ")");
  }
  // The present key is not one of the service's own settings: it is read here only to check that
  // it is a boolean, and removed before Configure sees the map.
  if (settings.IsMap() && settings["present"]) {
    ReadBool(settings["present"]);
  }
  // This instance exists only for the check and is destroyed on return.
  std::unique_ptr<Service> service = it->second();
  service->Configure(WithoutKey(settings, "present"));
}

}  // namespace

// Gives the same words ReadResetType accepts. A value outside the enumeration comes out as its
// number, so it can still be reported.
std::string ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    case EfiResetPlatformSpecific:
      return "platform-specific";
  }
  return std::to_string(static_cast<unsigned>(type));
}

// Accepts a date with hours and minutes, seconds being optional, and returns nullopt for anything
// else, including text left over after the time.
std::optional<EFI_TIME> ParseTime(const std::string& text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  const int n =
      std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second, &consumed);
  // The count excludes %n, so 6 means all fields were read. "2024-02-29 12:30" gives 5 and is
  // scanned again below; a trailing "Z" after the seconds makes consumed 19 against a size of 20,
  // and the second scan then rejects it too.
  if (n < 5 || (n == 6 && static_cast<size_t>(consumed) != text.size())) {
    int shortConsumed = 0;
    // The second scan has its own %n because the first one stops before reaching its own when the
    // seconds are missing.
    if (std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u%n", &year, &month, &day, &hour, &minute, &shortConsumed) != 5 ||
        static_cast<size_t>(shortConsumed) != text.size()) {
      return std::nullopt;
    }
    second = 0;
  }
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The limits are those SetTime applies to its
  // argument.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  EFI_TIME time{};
  time.Year = static_cast<UINT16>(year);
  time.Month = static_cast<UINT8>(month);
  time.Day = static_cast<UINT8>(day);
  time.Hour = static_cast<UINT8>(hour);
  time.Minute = static_cast<UINT8>(minute);
  time.Second = static_cast<UINT8>(second);
  // The text has no zone, so the time is marked as having an unspecified one.
  time.TimeZone = 0x07FF;
  return time;
}

// Checks the keys first and the values after, so a misspelt key is reported instead of being
// silently ignored.
Scenario LoadScenario(const YAML::Node& root, const std::string& file) {
  try {
    Scenario scenario;
    scenario.file = file;
    scenario.root = root;
    if (!root || root.IsNull()) {
      return scenario;  // An empty file is a plain machine.
    }
    std::vector<const char*> keys = {"name",    "description", "boots",    "start-time", "seed",
                                     "drivers", "variables",   "services", "expect"};
    // Built-in services with a key of their own extend the accepted top-level keys, so adding one
    // needs no change here.
    for (const BuiltInService& builtIn : BuiltInServices()) {
      if (builtIn.key != nullptr)
        keys.push_back(builtIn.key);
    }
    if (!root.IsMap()) {
      FailAt(root, "a scenario must be a map of settings");
    }
    for (const auto& item : root) {
      const std::string key = item.first.Scalar();
      bool known = false;
      for (const char* k : keys)
        known = known || key == k;
      if (!known) {
        std::string list;
        for (const char* k : keys)
          list += list.empty() ? k : std::string(", ") + k;
        std::string message = "unknown key '";
        message += key;
        message += "' (known: " + list + ")";
        FailAt(item.first, message);
      }
    }
    // The YAML parser accepts a key given twice, and a lookup would then return just one of the
    // values.
    RefuseRepeatedKeys(root);
    scenario.name = StringOr(root, "name", "");
    scenario.description = StringOr(root, "description", "");
    scenario.boots = static_cast<uint32_t>(UintOr(root, "boots", 1, 64));
    // The default is 1, so 0 can come only from a given key, and the error has a node to point at.
    if (scenario.boots == 0) {
      FailAt(root["boots"], "boots must be at least 1");
    }
    if (const YAML::Node t = root["start-time"]) {
      scenario.startTime = ParseTime(ReadString(t));
      if (!scenario.startTime) {
        FailAt(t, "start-time must be a valid \"YYYY-MM-DD HH:MM:SS\"");
      }
    }
    scenario.seed = UintOr(root, "seed", 1);
    if (const YAML::Node drivers = root["drivers"]) {
      RequireSequence(drivers, "drivers");
      for (const YAML::Node& d : drivers) {
        scenario.drivers.push_back(ReadString(d));
      }
    }
    if (const YAML::Node variables = root["variables"]) {
      ReadVariables(variables, scenario);
    }
    // Settings under a top-level key are stored by service name, in the same map as those under
    // services, so later code need not know where they were written.
    for (const BuiltInService& builtIn : BuiltInServices()) {
      if (builtIn.key != nullptr && root[builtIn.key]) {
        scenario.services[builtIn.service] = root[builtIn.key];
        CheckService(builtIn.service, root[builtIn.key], root[builtIn.key]);
      }
    }
    // A services key with nothing after it is allowed and means no services.
    if (const YAML::Node services = root["services"]; services && !services.IsNull() && !services.IsMap()) {
      FailAt(services, "services must be a map of service name: settings");
    }
    // The loop does nothing when the key is absent or null.
    for (const auto& item : root["services"]) {
      const std::string name = ReadString(item.first);
      const BuiltInService* builtIn = FindBuiltInService(name);
      // A service with its own top-level key may be set only there; otherwise the entry stored
      // below would overwrite the one made above.
      if (builtIn != nullptr && builtIn->key != nullptr) {
        FailAt(item.first, "'" + name + "' is set with the top-level key '" + builtIn->key + "'");
      }
      CheckService(name, item.first, item.second);
      scenario.services[name] = item.second;
    }
    if (const YAML::Node expect = root["expect"]) {
      scenario.expect = ReadExpect(expect);
    }
    return scenario;
  } catch (const ScenarioError& e) {
    throw e.InFile(file);
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file, e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
  }
}

Scenario LoadScenarioText(const std::string& text, const std::string& file) {
  // YAML is Unicode text; other bytes would pass the reader and break the JSON report later.
  int lineNumber = 0;
  // The text is checked line by line so that the error can name the line. Cutting at a newline
  // cannot split a character, since the bytes of a multi-byte UTF-8 sequence are all 0x80 or
  // above.
  for (size_t start = 0; start < text.size(); ++lineNumber) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    if (!zktools::Utf8ToUtf16(text.substr(start, end - start))) {
      throw ScenarioError(file, lineNumber + 1, "the text is not UTF-8");
    }
    // A last line without a newline has end at text.size(), so this steps past the end and stops
    // the loop.
    start = end + 1;
  }
  YAML::Node root;
  try {
    // Syntax errors arise here, before LoadScenario and its handlers are entered, so they need
    // their own conversion.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file, e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
  }
  return LoadScenario(root, file);
}

namespace {

// Walks the settings to any depth. Scalars are searched for URLs with credentials; values under a
// user name or password key are secret as a whole.
void AddSettingSecrets(const YAML::Node& node, SecretRedactor& secrets) {
  if (node.IsScalar()) {
    secrets.AddUrlCredentials(node.Scalar());
    return;
  }
  for (const auto& item : node) {
    // Iterating a map yields key and value pairs, iterating a sequence yields nodes, so each needs
    // its own branch.
    if (node.IsMap()) {
      std::string key = item.first.IsScalar() ? item.first.Scalar() : "";
      // Lower case makes "Password" match as well. The parameter is an unsigned char because
      // tolower is undefined for negative values.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if ((key == "user" || key == "username" || key == "password") && item.second.IsScalar()) {
        secrets.Add(item.second.Scalar());
      }
      // The value is walked even if it was just added, since it may be a nested map or a URL.
      AddSettingSecrets(item.second, secrets);
    } else {
      AddSettingSecrets(item, secrets);
    }
  }
}

}  // namespace

// Covers variables with secret names, service settings, and URLs inside the data of other
// variables.
void AddScenarioSecrets(const Scenario& scenario, SecretRedactor& secrets) {
  secrets.AddSecretVariables(scenario.variables);
  for (const auto& [name, settings] : scenario.services) {
    AddSettingSecrets(settings, secrets);
  }
  // URLs in variable data, as ASCII or as UCS-2 (its low bytes).
  for (const StoredVariable& v : scenario.variables) {
    std::string low;
    // Takes every second byte from the first on, so the UCS-2 bytes 68 00 74 00 become "ht".
    for (size_t i = 0; i < v.data.size(); i += 2) {
      low += static_cast<char>(v.data[i]);
    }
    // Both readings are tried, because the data does not say which encoding it uses.
    secrets.AddUrlCredentials(std::string(v.data.begin(), v.data.end()));
    secrets.AddUrlCredentials(low);
  }
}

Scenario LoadScenarioFile(const std::string& path) {
  // 16 MiB, a bound on what is read into memory.
  constexpr uint64_t kMaxScenarioBytes = 16ull << 20;
  std::string text, error;
  if (!ReadHostFile(path, kMaxScenarioBytes, &text, &error)) {
    // A file that cannot be read has no line to name, hence 0.
    throw ScenarioError(path, 0, error);
  }
  return LoadScenarioText(text, path);
}

}  // namespace zkemu
