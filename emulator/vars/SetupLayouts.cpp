/*
 * Turns the raw bytes of known setup variables into named, readable values by way of a static
 * table. DecodeSetupLayout looks a variable up by name and GUID, and FieldText formats each field
 * that the stored data fully covers. Another variable needs only another table entry, unless its
 * fields call for a new Kind.
 */
#include "emulator/vars/SetupLayouts.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/vendor/VendorGuids.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

// Selects how FieldText reads a field. U8 and U16 print in decimal, Text is little-endian UCS-2 up
// to a zero unit, and Hex is upper-case digits in stored byte order, so a UUID is not rearranged
// into its dashed form.
enum class Kind { U8, U16, Text, Hex };

struct Field {
  const char* name;
  size_t offset;
  // The check of offset + size in DecodeSetupLayout is what keeps FieldText inside the data, so a
  // U8 needs at least 1 here and a U16 at least 2.
  size_t size;  // bytes
  Kind kind;
};

struct Layout {
  const char16_t* name;
  const EFI_GUID* guid;
  std::vector<Field> fields;
};

// Built once, on first use. Offsets count from the start of the variable and may leave gaps:
// ZK_SecurityOptions goes from 6 to 10, and the bytes between are not reported. Text sizes are in
// bytes, so 162 holds 81 UCS-2 units.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {u"ZK_TAGS", &gZkVendorVariableGuid,
       {{"Asset Tracking Number", 0, 162, Kind::Text}, {"Ownership Tag", 162, 162, Kind::Text}}},
      {u"ZK_MUD", &gZkFactoryVariableGuid,
       {{"Serial Number", 0, 66, Kind::Text},
        {"SKU Number", 66, 98, Kind::Text},
        {"Product Family", 164, 98, Kind::Text},
        {"System Board CT Number", 262, 30, Kind::Text},
        {"Product Name", 292, 122, Kind::Text},
        {"UUID", 414, 16, Kind::Hex}}},
      {u"FactoryConfig", &gZkFactoryVariableGuid, {{"Feature Byte", 0, 500, Kind::Text}}},
      {u"BuildId", &gZkFactoryVariableGuid, {{"Build ID", 0, 112, Kind::Text}}},
      {u"E83D2AA9", &gZkFactoryVariableGuid, {{"SMBIOS UUID", 0, 16, Kind::Hex}}},
      {u"ZK_SecurityOptions", &gZkVendorVariableGuid,
       {{"Password minimum length", 0, 2, Kind::U16},
        {"Symbol required", 2, 1, Kind::U8},
        {"Number required", 3, 1, Kind::U8},
        {"Upper-case required", 4, 1, Kind::U8},
        {"Lower-case required", 5, 1, Kind::U8},
        {"Spaces allowed", 6, 1, Kind::U8},
        {"System Management Command", 10, 1, Kind::U8},
        {"Administrator authentication on the boot menu", 12, 1, Kind::U8},
        {"Administrator authentication on system recovery", 13, 1, Kind::U8},
        {"Administrator authentication on network boot", 14, 1, Kind::U8},
        {"Administrator authentication on capsule update", 15, 1, Kind::U8}}},
      {u"ZK_AudioAlert", &gZkVendorVariableGuid, {{"Audio alerts during boot", 0, 1, Kind::U8}}},
      {u"HddOptions", &gZkVendorVariableGuid, {{"Storage controller mode (2 = RAID)", 0, 1, Kind::U8}}},
      {u"ZkCpr", &gZkVendorVariableGuid,
       {{"Recovery enabled", 0, 1, Kind::U8},
        {"Recover from the network", 1, 1, Kind::U8},
        {"Recover after a boot failure", 2, 1, Kind::U8},
        {"Prompt before a boot-failure recovery", 3, 1, Kind::U8}}},
      {u"SetupMemFlags", &gZkVendorVariableGuid,
       {{"Second Asset Tracking Number line", 0, 1, Kind::U8},
        {"Feature Byte lines", 1, 1, Kind::U8},
        {"Extended System Information", 2, 1, Kind::U8},
        {"Configure Storage Controller for RAID", 3, 1, Kind::U8},
        {"Product name on its own line", 4, 1, Kind::U8},
        {"SMBIOS UUID line", 5, 1, Kind::U8}}},
      {u"SecurityMemFlags", &gZkVendorVariableGuid,
       {{"Clear Secure Boot keys", 3, 1, Kind::U8},
        {"Import custom keys", 4, 1, Kind::U8},
        {"Reset keys to factory defaults", 5, 1, Kind::U8},
        {"Unattended mode", 7, 1, Kind::U8},
        {"Secure Boot", 10, 1, Kind::U8}}},
      {u"ZkCpuFlags", &gZkVendorVariableGuid,
       {{"Processor 1 present", 0, 1, Kind::U8},
        {"Processor 2 present", 1, 1, Kind::U8},
        {"Memory slots of array 1", 2, 2, Kind::U16},
        {"Memory slots of array 2", 4, 2, Kind::U16}}},
  };
  return layouts;
}

std::string FieldText(const std::vector<uint8_t>& data, const Field& f) {
  const uint8_t* p = data.data() + f.offset;
  switch (f.kind) {
    case Kind::U8: return std::to_string(p[0]);
    // The low byte comes first: 2C 01 gives 0x012C, printed as 300.
    case Kind::U16: return std::to_string(p[0] | p[1] << 8);
    case Kind::Text: {
      std::u16string text;
      // Text that fills its field needs no terminator, as the loop then stops at the field's end.
      for (size_t i = 0; i + 1 < f.size; i += 2) {
        const char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
        if (c == 0) {
          break;
        }
        text += c;
      }
      return zktools::Ucs2ToUtf8(text);
    }
    case Kind::Hex: {
      std::string hex;
      for (size_t i = 0; i < f.size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", p[i]);
        hex += pair;
      }
      return hex;
    }
  }
  return "";
}

}  // namespace

std::optional<nlohmann::json> DecodeSetupLayout(const StoredVariable& v) {
  for (const Layout& layout : Layouts()) {
    // The same name may exist under another GUID, so both have to match.
    if (v.name != layout.name || std::memcmp(&v.guid, layout.guid, sizeof v.guid) != 0) {
      continue;
    }
    nlohmann::json out = {{"kind", "fields"}, {"fields", nlohmann::json::array()}};
    for (const Field& f : layout.fields) {
      // The fields of ZK_MUD end at byte 430. With 420 bytes stored, the UUID at 414 is left out
      // and short is set, while the five fields before it are still decoded.
      if (f.offset + f.size > v.data.size()) {
        out["short"] = true;
        continue;
      }
      out["fields"].push_back({{"name", f.name}, {"offset", f.offset}, {"value", FieldText(v.data, f)}});
    }
    return out;
  }
  // Tells DecodeContent to go on to its remaining decoders.
  return std::nullopt;
}

}  // namespace zkemu
