/*
 * Turns scenario nodes into checked C++ values, and formats bytes and attributes back into text.
 * Scalar readers fetch the node's text through Scalar, parse it, and leave through FailAt on bad
 * input, so a value that is returned has passed its checks. The readers ending in Or use their
 * fallback only for an absent key; a present but wrong value still throws. ReadData builds on the
 * other readers, and no state is kept between calls.
 */
#include "emulator/core/Settings.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/uefi/SystemTable.h"

namespace zkemu {
namespace {

std::string Scalar(const YAML::Node& node, const char* what) {
  if (!node.IsScalar()) {
    FailAt(node, std::string("expected ") + what);
  }
  return node.Scalar();
}

// Reads unsigned decimal, or hex after 0x; a leading zero does not mean octal, so 010 is ten.
// Underscores are skipped as separators: 1_000 gives 1000. A sign or a blank is no digit and
// yields nullopt.
std::optional<uint64_t> ParseUint(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  int base = 10;
  size_t start = 0;
  // A bare "0x" fails the size test and falls to the decimal path, where the 'x' is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    }
    if (digit < 0) {
      return std::nullopt;
    }
    // Tests value * base + digit against UINT64_MAX without computing it, since the sum would
    // wrap. In decimal with 1844674407370955161 read so far, a next digit 5 just fits and a 6 is
    // refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

void RefuseRepeatedKeys(const YAML::Node& map) {
  std::set<std::string> seen;
  for (const auto& item : map) {
    // Keys are compared as text, so 1 and 0x1 count as different; keys that are not scalars are
    // passed over.
    if (item.first.IsScalar() && !seen.insert(item.first.Scalar()).second) {
      FailAt(item.first, "'" + item.first.Scalar() + "' is given twice");
    }
  }
}

void CheckKeys(const YAML::Node& node, std::initializer_list<const char*> allowed, const char* what) {
  // The undefined node of a missing key passes too, so a caller may hand over a lookup result
  // without testing it.
  if (!node || node.IsNull()) {
    return;
  }
  if (!node.IsMap()) {
    FailAt(node, std::string(what) + " must be a map");
  }
  for (const auto& item : node) {
    // A key that is itself a list or map becomes empty text, which ends in the unknown-key error
    // unless allowed holds an empty name.
    const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string();
    bool known = false;
    for (const char* a : allowed) {
      known = known || key == a;
    }
    if (!known) {
      std::string list;
      for (const char* a : allowed) {
        list += list.empty() ? a : std::string(", ") + a;
      }
      std::string message = "unknown key '";
      message += key;
      message += "' in ";
      message += what;
      message += " (known: " + list + ")";
      FailAt(item.first, message);
    }
  }
  // Runs last, so a misspelt key given twice is reported as unknown rather than as repeated.
  RefuseRepeatedKeys(node);
}

void RequireKeys(const YAML::Node& node, std::initializer_list<const char*> required, const char* what) {
  for (const char* key : required) {
    // Only presence is tested: a key with nothing after it is a defined null node and satisfies
    // this.
    if (!node[key]) {
      FailAt(node, std::string(what) + " needs '" + key + "'");
    }
  }
}

void RequireSequence(const YAML::Node& node, const char* what) {
  if (!node.IsSequence()) {
    FailAt(node, std::string(what) + " must be a list");
  }
}

// Returns the same node when there is nothing to remove, otherwise a new map; the input is not
// changed.
YAML::Node WithoutKey(const YAML::Node& map, const char* key) {
  if (!map.IsMap() || !map[key]) {
    return map;
  }
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& item : map) {
    if (!(item.first.IsScalar() && item.first.Scalar() == key)) {
      // force_insert appends without looking for an equal key, so repeated keys survive the copy
      // and CheckKeys can still refuse them.
      out.force_insert(item.first, item.second);
    }
  }
  return out;
}

// Malformed text and a too large value get separate messages: with max 255, 0x100 parses as 256
// and is reported as out of range.
uint64_t ReadUint(const YAML::Node& node, uint64_t max) {
  const std::string text = Scalar(node, "a number");
  std::optional<uint64_t> value = ParseUint(text);
  if (!value) {
    FailAt(node, "'" + text + "' is not a number");
  }
  if (*value > max) {
    FailAt(node, text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return *value;
}

int64_t ReadInt(const YAML::Node& node) {
  const std::string text = Scalar(node, "a number");
  if (!text.empty() && text[0] == '-') {
    std::optional<uint64_t> value = ParseUint(text.substr(1));
    // Bounding the magnitude by INT64_MAX keeps the cast and the negation free of overflow; the
    // lowest accepted value is therefore -INT64_MAX.
    if (!value || *value > static_cast<uint64_t>(INT64_MAX)) {
      FailAt(node, "'" + text + "' is not a number");
    }
    return -static_cast<int64_t>(*value);
  }
  return static_cast<int64_t>(ReadUint(node, INT64_MAX));
}

bool ReadBool(const YAML::Node& node) {
  const std::string text = Scalar(node, "true or false");
  // The match is exact and case-sensitive, so "True" is refused.
  if (text == "true" || text == "yes" || text == "on")
    return true;
  if (text == "false" || text == "no" || text == "off")
    return false;
  FailAt(node, "'" + text + "' is not true or false");
}

std::string ReadString(const YAML::Node& node) { return Scalar(node, "a text"); }

double ReadNumber(const YAML::Node& node) {
  const std::string text = Scalar(node, "a number");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5s" stops at the 's' and fails. Empty text needs its own
  // test, because there end already points at the terminator.
  if (text.empty() || end == nullptr || *end != '\0') {
    FailAt(node, "'" + text + "' is not a number");
  }
  return value;
}

uint64_t UintOr(const YAML::Node& map, const char* key, uint64_t fallback, uint64_t max) {
  // Looking up through a const node gives an undefined node for a missing key and does not add the
  // key to the map. A key with no value is present, so it reaches ReadUint and fails.
  const YAML::Node node = map[key];
  return node ? ReadUint(node, max) : fallback;
}

bool BoolOr(const YAML::Node& map, const char* key, bool fallback) {
  const YAML::Node node = map[key];
  return node ? ReadBool(node) : fallback;
}

std::string StringOr(const YAML::Node& map, const char* key, const std::string& fallback) {
  const YAML::Node node = map[key];
  return node ? ReadString(node) : fallback;
}

EFI_GUID ReadGuid(const YAML::Node& node) {
  const std::string text = Scalar(node, "a GUID");
  // Short names for the GUIDs scenarios use all the time.
  static const struct {
    const char* name;
    const char* guid;
  } kAliases[] = {{"global", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
                  {"recovery", "B4D7EC15-4C55-44CF-8F08-7DE5C20E4ED0"},
                  {"vendor", "FB3B9ECE-4ABA-4933-B49D-B4D67D892351"},
                  {"factory", "20AB3EB1-3C8F-4A4C-B87E-372426066D97"}};
  // Short names are tried before parsing and must match exactly. The unchecked dereference relies
  // on each literal in the table being one that ParseGuid accepts.
  for (const auto& alias : kAliases) {
    if (text == alias.name) {
      return *ParseGuid(alias.guid);
    }
  }
  std::optional<EFI_GUID> guid = ParseGuid(text);
  if (!guid) {
    FailAt(
        node,
        "'" + text +
            "' is not a GUID (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} or global, recovery, vendor, factory)");
  }
  return *guid;
}

std::vector<uint8_t> ReadHex(const YAML::Node& node) {
  // A null node, such as a key with nothing after it, goes to ParseHex as empty text; Scalar would
  // have thrown on it.
  const std::string text = node.IsNull() ? std::string() : Scalar(node, "hex bytes");
  std::optional<std::vector<uint8_t>> bytes = ParseHex(text);
  if (!bytes) {
    FailAt(node, "'" + text + "' is not hex bytes");
  }
  return *bytes;
}

// The limit counts bytes, not characters: 01 ab ff with limit 2 gives "01 ab ...".
std::string FormatHex(const std::vector<uint8_t>& bytes, size_t limit) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    if (i != 0) {
      out += ' ';
    }
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  if (bytes.size() > limit) {
    out += " ...";
  }
  return out;
}

// A number is taken as it is, including bits that have no short name. In a list the bits are ORed,
// so order and repeats do not matter and an empty list gives 0.
uint32_t ReadAttributes(const YAML::Node& node) {
  if (node.IsScalar()) {
    return static_cast<uint32_t>(ReadUint(node, UINT32_MAX));
  }
  RequireSequence(node, "attributes");
  uint32_t attributes = 0;
  for (const YAML::Node& item : node) {
    const std::string name = ReadString(item);
    if (name == "NV") {
      attributes |= EFI_VARIABLE_NON_VOLATILE;
    } else if (name == "BS") {
      attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    } else if (name == "RT") {
      attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
    } else if (name == "HR") {
      attributes |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
    } else if (name == "AT") {
      attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    } else if (name == "AW") {
      attributes |= EFI_VARIABLE_APPEND_WRITE;
    } else {
      FailAt(item, "unknown attribute '" + name + "' (known: NV, BS, RT, HR, AT, AW)");
    }
  }
  return attributes;
}

std::string FormatAttributes(uint32_t attributes) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
                {EFI_VARIABLE_APPEND_WRITE, "AW"}};
  std::string out;
  uint32_t rest = attributes;
  for (const auto& n : kNames) {
    if ((attributes & n.bit) != 0) {
      out += out.empty() ? n.name : std::string("+") + n.name;
      rest &= ~n.bit;
    }
  }
  // Bits without a name are kept visible as one hex term: 0x80000007 gives "NV+BS+RT+0x80000000".
  if (rest != 0) {
    char extra[16];
    std::snprintf(extra, sizeof extra, "0x%X", rest);
    out += out.empty() ? extra : std::string("+") + extra;
  }
  return out.empty() ? "none" : out;
}

std::optional<std::u16string> Utf8ToUcs2(const std::string& text) { return zktools::Utf8ToUtf16(text, false); }

std::vector<uint8_t> ReadData(const YAML::Node& node) {
  if (node.IsScalar()) {
    return ReadHex(node);
  }
  CheckKeys(node, {"hex", "ucs2", "ascii", "int", "width", "nul"}, "data");
  int forms = 0;
  for (const char* key : {"hex", "ucs2", "ascii", "int"}) {
    forms += node[key] ? 1 : 0;
  }
  // An empty or null block passes CheckKeys but counts no form, so it is refused here.
  if (forms != 1) {
    FailAt(node, "data needs exactly one of hex, ucs2, ascii, int");
  }
  // Options that would have no effect on the chosen form are errors, reported at the option's own
  // line.
  if (node["width"] && !node["int"]) {
    FailAt(node["width"], "width applies only to int data");
  }
  if (node["nul"] && !node["ucs2"] && !node["ascii"]) {
    FailAt(node["nul"], "nul applies only to text data");
  }
  const bool nul = BoolOr(node, "nul", true);
  std::vector<uint8_t> out;
  if (node["hex"]) {
    return ReadHex(node["hex"]);
  }
  if (node["ucs2"]) {
    std::optional<std::u16string> text = Utf8ToUcs2(ReadString(node["ucs2"]));
    if (!text) {
      FailAt(node["ucs2"], "text cannot be stored as UCS-2");
    }
    // The terminator joins the text before it is split into bytes, so it takes two: "A" becomes 41
    // 00 00 00.
    if (nul) {
      *text += u'\0';
    }
    for (char16_t c : *text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
  }
  if (node["ascii"]) {
    const std::string text = ReadString(node["ascii"]);
    for (char c : text) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative and slip past
      // the comparison.
      if (static_cast<unsigned char>(c) >= 0x80) {
        FailAt(node["ascii"], "ascii text holds a non-ASCII character");
      }
    }
    out.assign(text.begin(), text.end());
    if (nul) {
      out.push_back(0);
    }
    return out;
  }
  const uint64_t width = UintOr(node, "width", 4);
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    FailAt(node["width"], "width must be 1, 2, 4 or 8");
  }
  // Shifting a 64-bit one by 64 is undefined, so width 8 gets its maximum directly; width 2 gives
  // 0xFFFF. ReadUint then refuses a value that would lose high bytes.
  const uint64_t max = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
  const uint64_t value = ReadUint(node["int"], max);
  // Low byte first: 0x1234 with width 4 becomes 34 12 00 00.
  for (uint64_t i = 0; i < width; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return out;
}

}  // namespace zkemu
