/*
 * Decodes stored UEFI variables into JSON records and renders those records as indented text.
 * DecodeVariable puts a variable's name, GUID, attributes and size around the result of
 * DecodeContent, which picks a decoder by GUID and name and falls back to DecodeOther. Several
 * decoders report bad input through a malformed entry in the record rather than by failing.
 * RenderVariables works from the JSON alone, so the key names, and which keys are present, form
 * the contract between the two halves. VariableView is a separate one-line form, whose redaction
 * DecodeOther also relies on.
 */
#include "emulator/vars/VariableDecoder.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/core/Digest.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/TextForms.h"
#include "emulator/core/Trace.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/vars/SetupLayouts.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"
#include "recovery/boot/LoadOption.h"

namespace zkemu {
namespace {

bool IsSigningKeyName(const std::u16string& name) { return name == u"OsRecoveryImageSign"; }

// Judges whether data reads as UCS-2 text. A zero unit is accepted only at the very end; other
// control characters, surrogates and units from 0xFFF0 up rule text out.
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
    // At least half the units must lie below 0x100: one in two passes (2 < 2 is false), one in
    // three does not (2 < 3).
    latin += c < 0x100 ? 1 : 0;
    text += c;
  }
  // Binary data often passes for UCS-2 by chance; the text of these variables is mostly Latin.
  if (text.empty() || latin * 2 < text.size()) {
    return std::nullopt;
  }
  return Ucs2ToUtf8(text);
}

// Accepts printable ASCII with at most one zero, as the last byte. UCS-2 such as 41 00 42 00 fails
// at its second byte, which lets VariableView try AsUcs2Text next.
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


using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// OsRecoveryInfoLog's namespace.
constexpr EFI_GUID kInfoLogGuid = {0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};

// Load option attributes.
constexpr uint32_t kLoadOptionActive = 0x1;
constexpr uint32_t kLoadOptionForceReconnect = 0x2;
constexpr uint32_t kLoadOptionHidden = 0x8;
constexpr uint32_t kLoadOptionCategoryMask = 0x1F00;
constexpr uint32_t kLoadOptionCategoryApp = 0x100;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift; a top byte of 0x80 or more, shifted by 24 as an int,
  // would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

std::string Number4(uint32_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", n & 0xFFFF);
  return text;
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Names the known bits in table order and clears each one from a, so what is left is unknown and
// is added as hex. 0x7 gives NV|BS|RT, 0x47 gives NV|BS|RT|0x00000040, and no bits at all give 0.
std::string AttributesText(uint32_t a) {
  struct Bit {
    uint32_t bit;
    const char* name;
  };
  static const Bit kBits[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                              {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                              {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                              {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                              {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"}};
  std::string out;
  for (const Bit& b : kBits) {
    if ((a & b.bit) != 0) {
      out += out.empty() ? "" : "|";
      out += b.name;
      a &= ~b.bit;
    }
  }
  if (a != 0) {
    out += (out.empty() ? "" : "|") + Hex32(a);
  }
  return out.empty() ? "0" : out;
}

std::string Ucs2ToUtf8(const uint8_t* p, size_t chars) {
  std::u16string text(chars, u'\0');
  for (size_t i = 0; i < chars; ++i) {
    text[i] = static_cast<char16_t>(Le16(p + 2 * i));
  }
  return MemoryVariableStore::NameToUtf8(text);
}

// "Boot####" / "Driver####" with upper-case hex digits: the option number, else -1.
int OptionNumber(const std::u16string& name, const std::u16string& prefix) {
  // BootNext passes the length and prefix checks for Boot; it is turned away below because N is
  // not a hex digit. Boot001A gives 26, while Boot001a is refused for its lower-case digit.
  if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) {
    return -1;
  }
  int n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c >= u'0' && c <= u'9') {
      n = n * 16 + (c - u'0');
    } else if (c >= u'A' && c <= u'F') {
      n = n * 16 + (c - u'A' + 10);
    } else {
      return -1;
    }
  }
  return n;
}

// Bytes as hex, unless they hold a URL with credentials (as ASCII or UCS-2): then only their size.
std::string HexUnlessCredentials(const uint8_t* data, size_t size) {
  return HoldsUrlCredentials(data, size) ? "(" + std::to_string(size) + " bytes holding URL credentials)"
                                         : Hex(data, size);
}

// Walks a load option in its stored order: attributes (4 bytes), path length (2), zero-terminated
// UCS-2 description, device path, optional data, and a trailer at the very end where there is one.
// On a bad part the record keeps what was decoded before it and lacks the later keys, so a reader
// has to test for those.
json DecodeLoadOption(const Bytes& d, const char* type, int number) {
  json out = {{"kind", "load-option"}, {"type", type}, {"number", Number4(static_cast<uint32_t>(number))}};
  auto malformed = [&](const char* why) {
    out["malformed"] = why;
    out["hex"] = HexUnlessCredentials(d.data(), d.size());
    return out;
  };
  if (d.size() <= 6) {
    return malformed("shorter than its header");
  }
  const uint32_t attributes = Le32(d.data());
  const size_t pathBytes = Le16(d.data() + 4);
  size_t offset = 6;
  size_t chars = 0;
  for (;; ++chars, offset += 2) {
    // offset starts at 6 with more than 6 bytes present and moves only while 2 are left, so the
    // subtraction cannot wrap below zero.
    if (d.size() - offset < 2) {
      return malformed("description not terminated");
    }
    if (Le16(d.data() + offset) == 0) {
      break;
    }
  }
  const std::string description = MaskUrlCredentials(Ucs2ToUtf8(d.data() + 6, chars));
  offset += 2;
  json attrs = {{"value", Hex32(attributes)},
                {"active", (attributes & kLoadOptionActive) != 0},
                {"hidden", (attributes & kLoadOptionHidden) != 0},
                {"forceReconnect", (attributes & kLoadOptionForceReconnect) != 0},
                {"category", (attributes & kLoadOptionCategoryMask) == kLoadOptionCategoryApp ? "app" : "boot"}};
  out["attributes"] = attrs;
  out["description"] = description;
  if (pathBytes == 0 || pathBytes > d.size() - offset) {
    return malformed("FilePathListLength out of range");
  }
  Bytes path(d.begin() + static_cast<std::ptrdiff_t>(offset),
             d.begin() + static_cast<std::ptrdiff_t>(offset + pathBytes));
  // The walk needs the end node within FilePathListLength; a copy bounds it there.
  const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  // Gets a value only once the node that ends the entire path is found. DevicePathText is given no
  // length, so it is called only after that.
  std::optional<size_t> size;
  {
    size_t walked = 0;
    while (path.size() - walked >= 4) {
      const auto* n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data() + walked);
      const size_t length = NodeLength(n);
      // A length under 4 is smaller than a node header, and zero would keep the loop from moving
      // on.
      if (length < 4 || length > path.size() - walked) {
        break;
      }
      walked += length;
      // A node that ends just one instance has the same type but another subtype, so a
      // multi-instance path is walked on to its real end.
      if (n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        size = walked;
        break;
      }
    }
  }
  if (!size) {
    return malformed("device path malformed within FilePathListLength");
  }
  out["devicePath"] = DevicePathText(node);
  offset += pathBytes;
  size_t end = d.size();
  OptionTrailer trailer{};
  // The trailer is looked for only when the bytes after the path could hold it, so path bytes are
  // not read as one. It sits at the end of the variable, behind the optional data.
  if (d.size() - offset >= sizeof trailer) {
    std::memcpy(&trailer, d.data() + d.size() - sizeof trailer, sizeof trailer);
  }
  if (trailer.Tag == kOptionTrailerTag) {
    const uint32_t flags = trailer.OptionFlags;
    out["trailer"] = {
        {"flags", Hex32(flags)},
        {"deviceClass", (flags >> kOptionFlagsClassShift) & kOptionFlagsClassMask},
        {"noBoot", (flags & kOptionFlagNoBoot) != 0}};
    // Keeps the trailer out of optionalData.
    end -= sizeof trailer;
  } else {
    out["trailer"] = nullptr;
  }
  out["optionalData"] = HexUnlessCredentials(d.data() + offset, end - offset);
  return out;
}

// Lists 16-bit option numbers as four hex digits each. BootNext and BootCurrent hold a single
// number and so decode as a list of one. With an odd size the whole pairs are still listed: 5
// bytes give two numbers and the malformed mark.
json DecodeOrder(const Bytes& d) {
  json numbers = json::array();
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    numbers.push_back(Number4(Le16(d.data() + i)));
  }
  json out = {{"kind", "order"}, {"numbers", numbers}};
  if (d.size() % 2 != 0) {
    out["malformed"] = "odd size";
  }
  return out;
}

json DecodeUefiBootOrder(const Bytes& d) {
  json out = {{"kind", "uefi-boot-order"}};
  UefiBootOrderRecord r{};
  // The size must match exactly, unlike in DecodeBootOptions, which accepts longer data and
  // ignores the rest.
  if (d.size() != sizeof r) {
    out["malformed"] = "size is not 104 bytes: never read or edited";
    out["hex"] = HexUnlessCredentials(d.data(), d.size());
    return out;
  }
  std::memcpy(&r, d.data(), sizeof r);
  out["entryCount"] = static_cast<int>(r.EntryCount);
  out["setupFlag"] = static_cast<int>(r.SetupFlag);
  out["repairDisabled"] = r.RepairDisabled != 0;
  // EntryCount bounds the loop's index into the record's arrays, so it is checked before the loop.
  // The values read above stay in the record, but RenderContent prints only the reason and the hex
  // when entries is absent.
  if (r.EntryCount > kUefiBootOrderEntries) {
    out["malformed"] = "EntryCount above 25: never read or edited";
    out["hex"] = HexUnlessCredentials(d.data(), d.size());
    return out;
  }
  json entries = json::array();
  json orderIndex = json::array();
  for (size_t i = 0; i < r.EntryCount; ++i) {
    entries.push_back(
        {{"number", Number4(static_cast<uint32_t>(r.OptionNumbers[i]))}, {"enabled", r.EntryEnabled[i] != 0}});
    orderIndex.push_back(static_cast<int>(r.OrderIndex[i]));
  }
  out["entries"] = entries;
  out["orderIndex"] = orderIndex;
  return out;
}

json DecodeBootOptions(const Bytes& d) {
  json out = {{"kind", "boot-options"}};
  BootOptionsRecord r{};
  if (d.size() < sizeof r) {
    out["malformed"] = "shorter than 6 bytes: unavailable";
    out["hex"] = HexUnlessCredentials(d.data(), d.size());
    return out;
  }
  std::memcpy(&r, d.data(), sizeof r);
  out["networkBoot"] = r.NetworkBoot != 0;
  out["fastBoot"] = r.FastBoot != 0;
  out["startupDelay"] = r.StartupDelay;
  out["cdromBoot"] = r.CdRomBoot != 0;
  out["usbStorageBoot"] = r.UsbStorageBoot != 0;
  return out;
}

json DecodeRecoveryStatus(const Bytes& d) {
  json out = {{"kind", "recovery-status"}};
  if (d.size() < 4) {
    out["malformed"] = "shorter than 4 bytes";
    out["hex"] = HexUnlessCredentials(d.data(), d.size());
    return out;
  }
  const uint32_t low = Le32(d.data());
  out["value"] = Hex32(low);
  // Only the low 32 bits are stored, so a UEFI error and a recovery error can look alike.
  json names = json::array();
  if (low == 0) {
    names.push_back("EFI_SUCCESS");
  } else {
    // The stored half is tried under each of two high halves: 0x0000000E becomes
    // 0x800000000000000E and 0xC30000000000000E. A text that starts with 0x is taken as having no
    // name and is dropped, so names may end up with no, one or two entries.
    for (uint64_t high : {0x8000000000000000ULL, 0xC300000000000000ULL}) {
      const std::string name = StatusText(high | low);
      if (name.rfind("0x", 0) != 0) {
        names.push_back(name);
      }
    }
  }
  out["names"] = names;
  return out;
}

// The first byte counts the source records, which follow from offset 1 with 6 bytes each: a 16-bit
// agent version, then a 32-bit kind. The flag at 40 and the event at 44 have fixed places and are
// reported only when the data reaches them, so a short log yields fewer keys and no malformed
// mark.
json DecodeInfoLog(const Bytes& d) {
  json out = {{"kind", "info-log"}, {"size", d.size()}};
  if (d.empty()) {
    return out;
  }
  // Index 2 has no name; the question mark holds its place so that 3 stays in line, and kind 2 is
  // printed as a number.
  static const char* const kKinds[] = {"network", "embedded device", "?", "local drive"};
  static const char* const kEvents[] = {"none",
                                        "no recovery source",
                                        "source files failed",
                                        "embedded device refresh failed",
                                        "agent configuration export failed",
                                        "agent boot failed"};
  json sources = json::array();
  const size_t count = d[0];
  // The stored count is capped at 4 and by the data: the second record (i = 1) spans bytes 7 to 12
  // and needs a size of at least 13.
  for (size_t i = 0; i < count && i < 4 && 1 + 6 * i + 6 <= d.size(); ++i) {
    const uint32_t kind = Le32(d.data() + 3 + 6 * i);
    sources.push_back({{"agentVersion", Le16(d.data() + 1 + 6 * i)},
                       {"kind", kind < 4 && kind != 2 ? kKinds[kind] : std::to_string(kind)}});
  }
  out["sources"] = sources;
  if (d.size() > 40) {
    out["aedRefreshed"] = d[40] != 0;
  }
  if (d.size() >= 48) {
    const uint32_t event = Le32(d.data() + 44);
    out["event"] = event;
    out["eventName"] = event < 6 ? kEvents[event] : "unknown";
  }
  return out;
}

// Printable text, ASCII or UCS-2, with at most a trailing terminator; nothing else is text.
std::optional<std::string> StrictText(const Bytes& d) {
  auto printable = [](unsigned c) { return c >= 0x20 && c < 0x7F; };
  size_t n = d.size();
  // A trailing zero is dropped as an ASCII terminator only if the byte before it is not zero,
  // which leaves 00 00 to the UCS-2 pass. For 41 00 42 00 the last zero goes, the one at index 1
  // still fails the ASCII test, and the UCS-2 pass, working from d.size() again, reads AB.
  if (n >= 1 && d[n - 1] == 0 && (n < 2 || d[n - 2] != 0)) {
    --n;  // ASCII terminator
  }
  bool ascii = n > 0;
  for (size_t i = 0; i < n && ascii; ++i) {
    ascii = printable(d[i]);
  }
  if (ascii) {
    return std::string(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (d.size() < 2 || d.size() % 2 != 0) {
    return std::nullopt;
  }
  size_t chars = d.size() / 2;
  if (Le16(d.data() + 2 * (chars - 1)) == 0) {
    --chars;
  }
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    const uint16_t c = Le16(d.data() + 2 * i);
    if (!printable(c)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return chars > 0 ? std::optional<std::string>(out) : std::nullopt;
}

json DecodeOther(const StoredVariable& v) {
  // The prefixes tested below are the ones VariableView writes, so a change of wording there has
  // to be made here too. Its text views open with a quotation mark, or with u and one, so stored
  // text cannot pass for a redacted view.
  const std::string view = VariableView(v);
  // The report's redaction decides what is secret; redacted views carry no raw bytes.
  if (view.rfind("(secret", 0) == 0 || view.rfind("key SHA-256", 0) == 0) {
    return {{"kind", "redacted"}, {"view", view}};
  }
  json out = {{"kind", "raw"}};
  if (std::optional<std::string> text = StrictText(v.data)) {
    out["text"] = MaskUrlCredentials(*text);
    if (out["text"] != *text) {
      return out;  // a URL with credentials: its bytes would give them away
    }
  }
  out["hex"] = HexUnlessCredentials(v.data.data(), v.data.size());
  return out;
}

// The GUID is part of each match: a Boot0001 outside the global namespace goes on to the later
// tests. Only DecodeOther consults the redaction, so a variable that must stay secret should not
// be given a decoder ahead of it.
json DecodeContent(const StoredVariable& v) {
  const std::u16string& n = v.name;
  if (SameGuid(v.guid, gEfiGlobalVariableGuid)) {
    // Zero is a valid option number (Boot0000), so only a negative result means no match.
    if (int number = OptionNumber(n, u"Boot"); number >= 0) {
      return DecodeLoadOption(v.data, "boot", number);
    }
    if (int number = OptionNumber(n, u"Driver"); number >= 0) {
      return DecodeLoadOption(v.data, "driver", number);
    }
    if (n == u"BootOrder" || n == u"DriverOrder" || n == u"BootNext" || n == u"BootCurrent") {
      return DecodeOrder(v.data);
    }
  }
  if (SameGuid(v.guid, gZkVendorVariableGuid)) {
    if (n == kUefiBootOrderName) {
      return DecodeUefiBootOrder(v.data);
    }
    if (n == kBootOptionsName) {
      return DecodeBootOptions(v.data);
    }
  }
  if (SameGuid(v.guid, gZkRecoveryVariableGuid) && n == u"OsRecoveryStatus") {
    return DecodeRecoveryStatus(v.data);
  }
  if (std::optional<json> fields = DecodeSetupLayout(v)) {
    return *fields;
  }
  if (SameGuid(v.guid, kInfoLogGuid) && n == u"OsRecoveryInfoLog") {
    return DecodeInfoLog(v.data);
  }
  return DecodeOther(v);
}

// dump adds the quotes and escapes control characters, which keeps a value on one line. It throws
// on text that is not valid UTF-8.
std::string Quoted(const std::string& s) { return json(s).dump(); }

// Where a decoder may have stopped early, the record is tested for a later key or for malformed
// before its values are read, because operator[] on a const json needs the key to exist.
void RenderContent(std::ostream& out, const json& c) {
  const std::string kind = c.value("kind", "");
  const std::string indent = "    ";
  if (c.contains("malformed")) {
    out << indent << "malformed: " << c["malformed"].get<std::string>() << "\n";
  }
  if (kind == "load-option") {
    if (c.contains("attributes")) {
      const json& a = c["attributes"];
      out << indent << "attributes " << a["value"].get<std::string>() << (a["active"].get<bool>() ? " active" : "")
          << (a["hidden"].get<bool>() ? " hidden" : "") << " " << a["category"].get<std::string>() << "\n";
      out << indent << "description " << Quoted(c["description"].get<std::string>()) << "\n";
    }
    // devicePath is set only after the last malformed exit, so optionalData and trailer are sure
    // to be there with it.
    if (c.contains("devicePath")) {
      out << indent << "path " << c["devicePath"].get<std::string>() << "\n";
      const std::string data = c["optionalData"].get<std::string>();
      out << indent << "optional data " << (data.empty() ? "(none)" : data) << "\n";
      if (c["trailer"].is_null()) {
        out << indent << "trailer (none)\n";
      } else {
        const json& t = c["trailer"];
        out << indent << "trailer flags " << t["flags"].get<std::string>() << ", device class "
            << t["deviceClass"].get<uint32_t>() << (t["noBoot"].get<bool>() ? ", no boot" : "") << "\n";
      }
    }
  } else if (kind == "order") {
    out << indent;
    const char* separator = "";
    for (const json& n : c["numbers"]) {
      out << separator << n.get<std::string>();
      separator = " ";
    }
    out << "\n";
  } else if (kind == "uefi-boot-order" && c.contains("entries")) {
    out << indent << "entries";
    for (const json& e : c["entries"]) {
      out << " " << e["number"].get<std::string>() << (e["enabled"].get<bool>() ? "" : "(off)");
    }
    out << "\n" << indent << "order index";
    for (const json& i : c["orderIndex"]) {
      out << " " << i.get<int>();
    }
    out << "\n"
        << indent << "setup flag " << c["setupFlag"].get<int>() << ", repair "
        << (c["repairDisabled"].get<bool>() ? "disabled" : "enabled") << "\n";
  } else if (kind == "fields") {
    for (const json& f : c["fields"]) {
      out << indent << f["name"].get<std::string>() << ": " << f["value"].get<std::string>() << "\n";
    }
    if (c.value("short", false)) {
      out << indent << "(shorter than its layout)\n";
    }
  } else if (kind == "boot-options" && !c.contains("malformed")) {
    out << indent << "network " << c["networkBoot"].get<bool>() << ", fast boot " << c["fastBoot"].get<bool>()
        << ", startup delay " << c["startupDelay"].get<int>() << ", CD-ROM " << c["cdromBoot"].get<bool>()
        << ", USB storage " << c["usbStorageBoot"].get<bool>() << "\n";
  } else if (kind == "recovery-status" && c.contains("value")) {
    out << indent << c["value"].get<std::string>();
    for (const json& n : c["names"]) {
      out << " " << n.get<std::string>();
    }
    out << "\n";
  } else if (kind == "info-log") {
    out << indent << "sources";
    // An empty log has no sources key; the default array gives the loop nothing to do, and the
    // heading stands alone.
    for (const json& s : c.value("sources", json::array())) {
      out << " [" << s["kind"].get<std::string>() << " v" << s["agentVersion"].get<int>() << "]";
    }
    out << "\n";
    if (c.contains("aedRefreshed")) {
      out << indent << "embedded device refreshed " << c["aedRefreshed"].get<bool>() << "\n";
    }
    if (c.contains("event")) {
      out << indent << "event " << c["event"].get<uint32_t>() << " (" << c["eventName"].get<std::string>() << ")\n";
    }
  } else if (kind == "redacted") {
    out << indent << c["view"].get<std::string>() << "\n";
  } else if (kind == "raw" && c.contains("text")) {
    out << indent << "text " << Quoted(c["text"].get<std::string>()) << "\n";
  }
  if (c.contains("hex")) {
    out << indent << "hex " << c["hex"].get<std::string>() << "\n";
  }
}

}  // namespace

// The order of the tests matters. Secret names and signing keys are settled before their content
// can be shown, ASCII is tried before UCS-2, and hex comes last, after the credentials check has
// held back bytes that would spell them.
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

json DecodeVariable(const StoredVariable& v) {
  return {{"name", MemoryVariableStore::NameToUtf8(v.name)},
          {"guid", FormatGuid(v.guid)},
          {"attributes", AttributesText(v.attributes)},
          {"size", v.data.size()},
          {"content", DecodeContent(v)}};
}

json DecodeVariables(const std::vector<StoredVariable>& variables) {
  json list = json::array();
  for (const StoredVariable& v : variables) {
    list.push_back(DecodeVariable(v));
  }
  return {{"variables", list}};
}

// Expects the object that DecodeVariables builds; the get calls throw when a value has an
// incompatible type.
std::string RenderVariables(const json& decoded) {
  std::ostringstream out;
  for (const json& v : decoded["variables"]) {
    out << v["name"].get<std::string>() << "  {" << v["guid"].get<std::string>() << "}  "
        << v["attributes"].get<std::string>() << "  " << v["size"].get<size_t>() << " bytes\n";
    RenderContent(out, v["content"]);
  }
  return out.str();
}

}  // namespace zkemu
