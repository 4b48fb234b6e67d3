/*
 * Builds a scenario as a YAML tree in memory, one chained call at a time, and turns that tree into
 * text. The setters write into the one root node and return the builder; they check next to
 * nothing, so a wrong value comes to light only when Build parses the text. Setters for a single
 * value replace what was there, while those for list entries append, so call order becomes list
 * order. Build and WriteFile both start from the text that Yaml renders, so a built scenario and a
 * written one hold the same model.
 */
#include "emulator/scenario/ScenarioBuilder.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "emulator/platform/BuiltInServices.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

std::string Hex(uint64_t value) {
  // The longest result is 0x, 16 digits and the terminator, 19 bytes in all, so 24 are enough.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

YAML::Node DataHex(const std::vector<uint8_t>& bytes) {
  YAML::Node node;
  node["hex"] = FormatHex(bytes);
  return node;
}

YAML::Node DataUcs2(const std::string& text, bool nul) {
  YAML::Node node;
  node["ucs2"] = text;
  // The key is written only to turn the terminator off, so a reader has to take a missing key as
  // true.
  if (!nul)
    node["nul"] = false;
  return node;
}

YAML::Node DataAscii(const std::string& text, bool nul) {
  YAML::Node node;
  node["ascii"] = text;
  if (!nul)
    node["nul"] = false;
  return node;
}

// The value goes in as hex text with the width beside it, and the two are not compared here:
// DataInt(1, 1) gives int 0x1 and width 1.
YAML::Node DataInt(uint64_t value, unsigned width) {
  YAML::Node node;
  node["int"] = Hex(value);
  node["width"] = width;
  return node;
}

// A YAML::Node is a handle, so the node returned is the one inside root_ and writing to it changes
// the model. A missing or null key gets an empty map first; a key that already holds something is
// returned untouched, which keeps the settings of earlier calls.
YAML::Node ScenarioBuilder::Section(const char* key) {
  if (!root_[key] || root_[key].IsNull()) {
    root_[key] = YAML::Node(YAML::NodeType::Map);
  }
  return root_[key];
}

ScenarioBuilder& ScenarioBuilder::Name(const std::string& name) {
  root_["name"] = name;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Boots(uint32_t boots) {
  root_["boots"] = boots;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::StartTime(const std::string& time) {
  root_["start-time"] = time;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Seed(uint64_t seed) {
  root_["seed"] = seed;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Drivers(const std::vector<std::string>& drivers) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& d : drivers)
    list.push_back(d);
  // Replaces the whole list, so a second call does not add to the first.
  root_["drivers"] = list;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Variable(const std::string& name, const std::string& guid,
                                           const std::vector<std::string>& attributes, const YAML::Node& data) {
  YAML::Node v;
  v["name"] = name;
  v["guid"] = guid;
  YAML::Node attrs(YAML::NodeType::Sequence);
  for (const std::string& a : attributes)
    attrs.push_back(a);
  // Affects the layout only: the attributes come out on one line, as in [NV, BS, RT].
  attrs.SetStyle(YAML::EmitterStyle::Flow);
  v["attributes"] = attrs;
  v["data"] = data;
  // The first push_back turns the missing key into a sequence. Two calls with the same name and
  // GUID leave two entries.
  root_["variables"].push_back(v);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Cmos(uint8_t index, uint8_t value) {
  // The index is the map key, so a second call for the same index replaces the first value.
  // Cmos(0x6B, 0x01) writes 0x6B: 0x1.
  Section("cmos")[Hex(index)] = Hex(value);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::BootMode(uint32_t mode) {
  Section("hobs")["boot-mode"] = mode;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::GuidHob(const std::string& guid, const std::vector<uint8_t>& data) {
  YAML::Node hob;
  hob["guid"] = guid;
  hob["data"] = DataHex(data);
  Section("hobs")["guids"].push_back(hob);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::GraphicsMode(uint32_t width, uint32_t height) {
  YAML::Node mode;
  mode["width"] = width;
  mode["height"] = height;
  Section("graphics")["modes"].push_back(mode);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ConsoleMode(uint32_t columns, uint32_t rows) {
  YAML::Node mode;
  mode["columns"] = columns;
  mode["rows"] = rows;
  Section("console")["modes"].push_back(mode);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::KeyText(const std::string& text) {
  YAML::Node key;
  key["text"] = text;
  if (!root_["input"] || root_["input"].IsNull())
    root_["input"] = YAML::Node(YAML::NodeType::Map);
  // KeyText and Key append to this same list, so text and named keys stay in the order of the
  // calls.
  root_["input"]["keys"].push_back(key);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Key(const std::string& name) {
  YAML::Node key;
  key["key"] = name;
  if (!root_["input"] || root_["input"].IsNull())
    root_["input"] = YAML::Node(YAML::NodeType::Map);
  root_["input"]["keys"].push_back(key);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Pcd(uint64_t token, const std::string& type, const YAML::Node& value) {
  YAML::Node t;
  t["token"] = Hex(token);
  t["type"] = type;
  t["value"] = value;
  Section("pcd")["tokens"].push_back(t);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::PcdInSpace(const std::string& space, uint64_t token, const std::string& type,
                                             const YAML::Node& value) {
  YAML::Node t;
  t["space"] = space;
  t["token"] = Hex(token);
  t["type"] = type;
  t["value"] = value;
  // Goes into the same list as the entries from Pcd, which carry no space key.
  Section("pcd")["tokens"].push_back(t);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::RegionDescriptorSize(uint64_t size) {
  Section("regions")["descriptor-size"] = size;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Region(uint64_t pages, const std::string& type) {
  YAML::Node e;
  e["pages"] = pages;
  e["type"] = type;
  Section("regions")["entries"].push_back(e);
  return *this;
}

// Marks the service with present: false, in its own top-level section if it has one and under
// services otherwise. A name that is not built in is refused, because such a service is absent
// anyway unless it has an entry.
ScenarioBuilder& ScenarioBuilder::Without(const std::string& service) {
  const BuiltInService* p = FindBuiltInService(service);
  if (p == nullptr) {
    throw std::invalid_argument("not a built-in service: " + service);
  }
  if (p->key != nullptr) {
    Section(p->key)["present"] = false;
  } else {
    root_["services"][service]["present"] = false;
  }
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Service(const std::string& name, const YAML::Node& settings) {
  // Replaces any earlier entry whole, including a present: false that Without put there. The node
  // is shared rather than copied, so later changes to the caller's node still reach the model.
  root_["services"][name] = settings;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::Set(const std::string& key, const YAML::Node& value) {
  root_[key] = value;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectResets(uint32_t count) {
  // The count and the list that ExpectReset fills share one key. A count set later replaces the
  // list, and appending to a count makes yaml-cpp throw, so a scenario uses one form or the other.
  Section("expect")["resets"] = count;
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectReset(const std::string& type) {
  YAML::Node r;
  r["type"] = type;
  Section("expect")["resets"].push_back(r);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectVariable(const std::string& name, const std::string& guid,
                                                 const YAML::Node& data) {
  YAML::Node v;
  v["name"] = name;
  v["guid"] = guid;
  v["data"] = data;
  Section("expect")["variables"].push_back(v);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectNoVariable(const std::string& name, const std::string& guid) {
  YAML::Node v;
  v["name"] = name;
  v["guid"] = guid;
  v["absent"] = true;
  Section("expect")["variables"].push_back(v);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectTrace(std::optional<TraceKind> kind, const std::string& summary) {
  YAML::Node t;
  // A condition that was not given is left out of the entry instead of being written as an empty
  // value.
  if (kind)
    t["kind"] = std::string(kind->name());
  if (!summary.empty())
    t["summary"] = summary;
  Section("expect")["trace"]["contains"].push_back(t);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectNoTrace(std::optional<TraceKind> kind, const std::string& summary) {
  YAML::Node t;
  if (kind)
    t["kind"] = std::string(kind->name());
  if (!summary.empty())
    t["summary"] = summary;
  Section("expect")["trace"]["absent"].push_back(t);
  return *this;
}

ScenarioBuilder& ScenarioBuilder::ExpectNoFaults() {
  Section("expect")["faults"] = false;
  return *this;
}

std::string ScenarioBuilder::Yaml() const {
  YAML::Emitter out;
  out << root_;
  // The emitter does not end the document with a newline, so one is added for the file.
  return std::string(out.c_str()) + "\n";
}

Scenario ScenarioBuilder::Build() const {
  // Through text, so that the model a test runs is exactly what the written file holds.
  return LoadScenarioText(Yaml(), "<builder>");
}

// Writes the model without checking it, so even a scenario that Build rejects can be saved and
// looked at.
void ScenarioBuilder::WriteFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << Yaml();
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // test covers both.
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace zkemu
