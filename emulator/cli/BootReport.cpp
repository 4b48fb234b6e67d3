#include "emulator/cli/BootReport.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "emulator/scenario/Settings.h"
#include "emulator/vars/VariableDecoder.h"
#include "platform/lib/Print.h"

namespace zkemu {
namespace {

using nlohmann::json;

std::string Hex64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// --- SHA-256 (FIPS 180-4), for key fingerprints ---
struct Sha256 {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }
  void Block(const uint8_t* p) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
             static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
};

bool IsSigningKeyName(const std::u16string& name) { return name == u"OsRecoveryImageSign"; }

std::optional<std::string> AsUcs2Text(const std::vector<uint8_t>& data) {
  if (data.size() < 4 || data.size() % 2 != 0) {
    return std::nullopt;
  }
  std::u16string text;
  size_t latin = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0 && i + 2 == data.size()) {
      break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c >= 0xFFF0) {
      return std::nullopt;
    }
    latin += c < 0x100 ? 1 : 0;
    text += c;
  }
  // Binary data often passes for UCS-2 by chance; the text of these variables is mostly Latin.
  if (text.empty() || latin * 2 < text.size()) {
    return std::nullopt;
  }
  return Ucs2ToUtf8(text);
}

std::optional<std::string> AsAsciiText(const std::vector<uint8_t>& data) {
  if (data.size() < 2)
    return std::nullopt;
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t c = data[i];
    if (c == 0 && i + 1 == data.size())
      break;
    if (c < 0x20 || c >= 0x7F)
      return std::nullopt;
    text += static_cast<char>(c);
  }
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::string PhaseName(BootPhase phase) {
  switch (phase) {
    case BootPhase::DriverDispatch:
      return "driver dispatch";
    case BootPhase::EndOfDxe:
      return "End-of-DXE";
    case BootPhase::ReadyToBoot:
      return "Ready-to-Boot";
    case BootPhase::Done:
      return "done";
  }
  return "?";
}

json VariableJson(const EmulatedMachine& m, const StoredVariable& v, const char* change) {
  json out = {{"change", change},           {"name", Ucs2ToUtf8(v.name)},
              {"guid", FormatGuid(v.guid)}, {"attributes", FormatAttributes(v.attributes)},
              {"size", v.data.size()},      {"view", VariableView(v)}};
  // Load options, boot orders, the recovery status and log, decoded as zkemu vars shows them.
  if (json content = DecodeVariable(v)["content"];
      content.value("kind", "") != "raw" && content.value("kind", "") != "redacted") {
    out["decoded"] = {{"name", out["name"]},
                      {"guid", out["guid"]},
                      {"attributes", out["attributes"]},
                      {"size", out["size"]},
                      {"content", content}};
  }
  const std::string name = m.GuidName(v.guid);
  if (name != EmulatedMachine::GuidText(v.guid)) {
    out["guid-name"] = name;
  }
  return out;
}

std::string Field(const TraceEvent& e, const char* key) {
  auto it = e.fields.find(key);
  return it != e.fields.end() ? it->second : std::string();
}

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
  Sha256 s;
  uint8_t block[64];
  size_t i = 0;
  for (; i + 64 <= size; i += 64)
    s.Block(data + i);
  const size_t rest = size - i;
  std::memset(block, 0, sizeof block);
  if (rest != 0)
    std::memcpy(block, data + i, rest);
  block[rest] = 0x80;
  if (rest >= 56) {
    s.Block(block);
    std::memset(block, 0, sizeof block);
  }
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int k = 0; k < 8; ++k)
    block[63 - k] = static_cast<uint8_t>(bits >> (8 * k));
  s.Block(block);
  std::string out;
  char byte[3];
  for (uint32_t word : s.h) {
    for (int k = 3; k >= 0; --k) {
      std::snprintf(byte, sizeof byte, "%02x", (word >> (8 * k)) & 0xFF);
      out += byte;
    }
  }
  return out;
}

std::string VariableView(const StoredVariable& v) {
  if (IsSecretVariableName(v.name)) {
    return "(secret, " + std::to_string(v.data.size()) + " bytes)";
  }
  if (IsSigningKeyName(v.name)) {
    return "key SHA-256 " + Sha256Hex(v.data.data(), v.data.size());
  }
  if (std::optional<std::string> text = AsAsciiText(v.data)) {
    return "\"" + MaskUrlCredentials(*text) + "\"";
  }
  if (std::optional<std::string> text = AsUcs2Text(v.data)) {
    return "u\"" + MaskUrlCredentials(*text) + "\"";
  }
  // Not readable as text, yet its bytes would spell the credentials.
  if (HoldsUrlCredentials(v.data.data(), v.data.size())) {
    return "(secret, " + std::to_string(v.data.size()) + " bytes)";
  }
  return FormatHex(v.data, 16);
}

std::string StatusText(uint64_t s) {
  const char* name = zk::StatusName(s);
  return name != nullptr ? name : Hex64(s);
}

nlohmann::json BuildBootReport(ScenarioMachine& run, const std::vector<std::string>& expectationFailures) {
  const Scenario& scenario = run.scenario();
  const std::vector<TraceEvent>& events = run.machine().trace().Events();
  json report;
  report["scenario"] = {{"file", scenario.file}, {"name", scenario.name}};
  json boots = json::array();
  bool anyFault = false;
  for (const BootRecord& record : run.Boots()) {
    const BootOutcome& o = record.outcome;
    json boot;
    boot["boot"] = o.boot;
    boot["reached"] = PhaseName(o.reachedPhase);
    if (o.Reset()) {
      boot["ended"] = "reset";
      boot["reset"] = {{"type", ResetTypeName(*o.resetType)}, {"status", StatusText(o.resetStatus)}};
    } else {
      boot["ended"] = o.stopped ? "stopped" : "done";
    }
    if (!o.endReason.empty())
      boot["reason"] = MaskUrlCredentials(o.endReason);
    json drivers = json::array();
    for (size_t i = 0; i < o.entryStatus.size(); ++i) {
      const auto& [name, status] = o.entryStatus[i];
      // The runner notes a driver as not started before calling it: if the boot ended there,
      // the entry point never returned.
      const bool endedInEntry = i + 1 == o.entryStatus.size() && status == EFI_NOT_STARTED &&
                                (o.Reset() || o.stopped) && o.reachedPhase == BootPhase::DriverDispatch;
      drivers.push_back(
          {{"name", name}, {"status", endedInEntry ? "none" : StatusText(status)}, {"returned", !endedInEntry}});
    }
    boot["drivers"] = drivers;

    json statusCodes = json::array();
    json protocols = json::array();
    json armed = json::array();
    json calls = json::array();
    json dialogs = json::array();
    std::string console;
    json pcd = json::array();
    bool driversStarted = false;
    for (const TraceEvent& e : events) {
      if (e.boot != o.boot)
        continue;
      if (e.kind == "driver")
        driversStarted = true;
      if (e.kind == "status-code") {
        statusCodes.push_back({{"type", Field(e, "type")},
                               {"value", Field(e, "value")},
                               {"instance", Field(e, "instance")},
                               {"caller", Field(e, "caller")},
                               {"summary", e.summary}});
      } else if (e.kind == "protocol" && driversStarted && Field(e, "action") == "install") {
        const std::string name = Field(e, "name");
        // The platform gives every image these; they are not the drivers' doing.
        if (name == "LoadedImage" || name == "LoadedImageDevicePath")
          continue;
        protocols.push_back({{"protocol", name.empty() ? Field(e, "guid") : name}, {"handle", Field(e, "handle")}});
      } else if (driversStarted &&
                 ((e.kind == "event" && Field(e, "action") == "create" && !Field(e, "group").empty()) ||
                  e.kind == "notify")) {
        // What the drivers armed: group events and installation notifications.
        armed.push_back(e.summary);
      } else if (e.kind == "call") {
        // Vendor services redact their secrets before recording; masked again for safety.
        calls.push_back({{"service", e.source}, {"summary", MaskUrlCredentials(e.summary)}});
      } else if (e.kind == "dialog") {
        // The framed box as drawn; with --quiet or --json it shows nowhere else.
        dialogs.push_back({{"operation", Field(e, "operation")},
                           {"title", MaskUrlCredentials(Field(e, "title"))},
                           {"drawn", MaskUrlCredentials(e.summary)}});
      } else if (e.kind == "pcd") {
        pcd.push_back(e.summary);
      } else if (e.kind == "console" && e.fields.count("text") != 0) {
        console += MaskUrlCredentials(e.fields.at("text"));
      }
    }
    // What the console showed (the text report had it live).
    boot["console"] = console;
    boot["status-codes"] = statusCodes;
    boot["pcd"] = pcd;
    json screen = json::array();
    for (const std::string& line : record.screen)
      screen.push_back(MaskUrlCredentials(line));
    boot["screen"] = screen;
    boot["protocols"] = protocols;
    boot["armed"] = armed;
    boot["calls"] = calls;
    boot["dialogs"] = dialogs;

    json variables = json::array();
    for (const VariableChange& c : record.variableChanges) {
      switch (c.kind) {
        case VariableChange::Kind::Created:
          variables.push_back(VariableJson(run.machine(), c.after, "created"));
          break;
        case VariableChange::Kind::Changed: {
          json v = VariableJson(run.machine(), c.after, "changed");
          v["was"] = VariableView(c.before);
          variables.push_back(v);
          break;
        }
        case VariableChange::Kind::Deleted:
          variables.push_back(VariableJson(run.machine(), c.before, "deleted"));
          break;
      }
    }
    boot["variables"] = variables;
    json faults = json::array();
    for (const std::string& fault : o.faults)
      faults.push_back(MaskUrlCredentials(fault));
    boot["faults"] = faults;
    anyFault = anyFault || !o.faults.empty();
    boot["pool-balance"] = o.poolBalance;
    boot["open-events"] = o.openEvents;
    boot["opened-protocols"] = o.openedProtocols;
    boots.push_back(boot);
  }
  report["boots"] = boots;
  report["expectations"] = {{"checked", scenario.expect.present}, {"failures", expectationFailures}};
  report["result"] = expectationFailures.empty() && !anyFault ? "ok" : "failed";
  return report;
}

std::string RenderBootReport(const nlohmann::json& r) {
  std::ostringstream out;
  const std::string name = r["scenario"].value("name", "");
  out << "== zkemu report: " << r["scenario"].value("file", "") << (name.empty() ? "" : " (" + name + ")") << "\n";
  for (const json& b : r["boots"]) {
    out << "\nBoot " << b["boot"].get<uint32_t>() << ": ";
    const std::string ended = b["ended"];
    if (ended == "reset") {
      out << b["reset"]["type"].get<std::string>() << " reset, status " << b["reset"]["status"].get<std::string>();
    } else if (ended == "stopped") {
      out << "stopped by the emulator (" << b.value("reason", "") << ")";
    } else {
      out << "ran to the end of the boot phases, no reset";
    }
    out << " [reached " << b["reached"].get<std::string>() << "]\n";
    out << "  drivers:\n";
    if (b["drivers"].empty())
      out << "    (none loaded)\n";
    for (const json& d : b["drivers"]) {
      if (d.value("returned", true)) {
        out << "    " << d["name"].get<std::string>() << ": entry returned " << d["status"].get<std::string>() << "\n";
      } else {
        out << "    " << d["name"].get<std::string>() << ": entry did not return (the boot ended in it)\n";
      }
    }
    out << "  status codes:" << (b["status-codes"].empty() ? " none\n" : "\n");
    for (const json& s : b["status-codes"])
      out << "    " << s["summary"].get<std::string>() << "\n";
    if (b.contains("pcd") && !b["pcd"].empty()) {
      out << "  platform settings (PCD) set:\n";
      for (const json& p : b["pcd"])
        out << "    " << p.get<std::string>() << "\n";
    }
    out << "  variables created or changed:" << (b["variables"].empty() ? " none\n" : "\n");
    for (const json& v : b["variables"]) {
      out << "    " << v["change"].get<std::string>() << " " << v["name"].get<std::string>() << " {"
          << v["guid"].get<std::string>() << "}"
          << (v.contains("guid-name") ? " (" + v["guid-name"].get<std::string>() + ")" : "") << " "
          << v["attributes"].get<std::string>() << ", " << v["size"].get<size_t>()
          << " bytes: " << v["view"].get<std::string>();
      if (v.contains("was"))
        out << " (was " << v["was"].get<std::string>() << ")";
      out << "\n";
      if (v.contains("decoded")) {
        // The decoder's own lines, under its header line.
        std::istringstream lines(RenderVariables({{"variables", json::array({v["decoded"]})}}));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
          out << "    " << line << "\n";
      }
    }
    out << "  protocols installed by drivers:" << (b["protocols"].empty() ? " none\n" : "\n");
    for (const json& p : b["protocols"]) {
      out << "    " << p["protocol"].get<std::string>() << " on " << p["handle"].get<std::string>() << "\n";
    }
    if (b.contains("armed")) {
      out << "  events armed by drivers:" << (b["armed"].empty() ? " none\n" : "\n");
      for (const json& a : b["armed"])
        out << "    " << a.get<std::string>() << "\n";
    }
    if (b.contains("calls")) {
      out << "  vendor service calls:" << (b["calls"].empty() ? " none\n" : "\n");
      for (const json& c : b["calls"])
        out << "    " << c["service"].get<std::string>() << ": " << c["summary"].get<std::string>() << "\n";
    }
    if (b.contains("dialogs") && !b["dialogs"].empty()) {
      out << "  dialogs shown:\n";
      for (const json& d : b["dialogs"]) {
        std::istringstream lines(d["drawn"].get<std::string>());
        for (std::string line; std::getline(lines, line);)
          out << "    " << line << "\n";
      }
    }
    bool drawn = false;
    for (const json& line : b.value("screen", json::array()))
      drawn = drawn || !line.get<std::string>().empty();
    if (drawn) {
      // The console as the boot left it: what positioned drawing looks like, which the live
      // stream cannot show.
      out << "  screen at the end of the boot:\n";
      for (const json& line : b["screen"])
        out << "    | " << MaskUrlCredentials(line.get<std::string>()) << "\n";
    }
    out << "  faults:" << (b["faults"].empty() ? " none\n" : "\n");
    for (const json& f : b["faults"])
      out << "    " << f.get<std::string>() << "\n";
    out << "  pool balance: " << b["pool-balance"].get<int64_t>() << " bytes held, " << b["open-events"].get<size_t>()
        << " open events\n";
  }
  if (r["expectations"]["checked"].get<bool>()) {
    const json& failures = r["expectations"]["failures"];
    out << "\nexpectations: " << (failures.empty() ? "all met\n" : "NOT met\n");
    for (const json& f : failures)
      out << "  " << f.get<std::string>() << "\n";
  }
  out << "\nresult: " << r["result"].get<std::string>() << "\n";
  return out.str();
}

}  // namespace zkemu
