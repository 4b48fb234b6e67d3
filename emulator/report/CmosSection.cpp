// The CMOS bytes a boot changed, from the writes the CMOS bank recorded: each byte's value before
// its first write and after its last, where they differ.
#include <charconv>
#include <cstdio>
#include <map>

#include "emulator/report/Report.h"

namespace zkemu {
namespace {

std::string Hex8(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

bool Number(const TraceEvent& e, const char* key, unsigned* value) {
  const std::string text = Field(e, key);
  return std::from_chars(text.data(), text.data() + text.size(), *value).ec == std::errc();
}

nlohmann::json BuildCmos(const BootFacts& boot) {
  std::map<unsigned, std::pair<unsigned, unsigned>> bytes;  // index -> (was, now)
  for (const TraceEvent* e : boot.OfKind(TraceKind::Cmos)) {
    unsigned index = 0, value = 0, old = 0;
    if (!Number(*e, "index", &index) || !Number(*e, "value", &value) || !Number(*e, "old", &old))
      continue;
    bytes.try_emplace(index, old, value).first->second.second = value;
  }
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& [index, change] : bytes) {
    if (change.first != change.second)
      changes.push_back({{"index", Hex8(index)}, {"was", Hex8(change.first)}, {"now", Hex8(change.second)}});
  }
  return changes;
}

void CmosText(const nlohmann::json& changes, ReportText& out) {
  for (const nlohmann::json& c : changes)
    out.Item(c["index"].get<std::string>() + " " + c["was"].get<std::string>() + " -> " + c["now"].get<std::string>());
}

ZKEMU_REGISTER_BOOT_SECTION(cmos, {"cmos", 1300, BuildCmos, CmosText, "CMOS bytes changed"});

}  // namespace
}  // namespace zkemu
