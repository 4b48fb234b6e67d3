/*
 * Holds UEFI variables in a vector, identified by name and GUID together, and carries the
 * non-volatile ones between runs as a JSON text. Put replaces an entry with the same identity, so
 * the vector holds no duplicates and the lookups can stop at the first match. Saving writes names
 * as UTF-8 and data as hex; loading parses and checks the whole text before it touches the vector,
 * so a refused file leaves the store as it was.
 */
#include "emulator/runtime/MemoryVariableStore.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "emulator/core/TextForms.h"
#include "platform/uefi/SystemTable.h"
#include "emulator/core/HostFiles.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

namespace {

// Written on save and compared exactly on load, so changing it makes every store saved before
// unreadable.
constexpr const char* kFormat = "zkemu-variables-1";

std::string Hex(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High half first: 0xA5 gives digits[10] and digits[5], "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::string MemoryVariableStore::NameToUtf8(const std::u16string& name) { return zktools::Ucs2ToUtf8(name); }

std::u16string MemoryVariableStore::NameFromUtf8(const std::string& s) {
  // Names were written by NameToUtf8, so a pair comes back as the pair; malformed text reads as
  // no name, which loading refuses.
  return zktools::Utf8ToUtf16(s).value_or(u"");
}
// Overwrites the attributes along with the data and keeps the entry's position. Empty data is
// stored like any other; deleting is left to Remove.
void MemoryVariableStore::Put(const StoredVariable& variable) {
  if (StoredVariable* existing = Lookup(variable.name, variable.guid)) {
    *existing = variable;
    return;
  }
  variables_.push_back(variable);
}

// The pointer goes into the vector and holds only until the next insertion or removal.
StoredVariable* MemoryVariableStore::Lookup(const std::u16string& name, const EFI_GUID& guid) {
  for (StoredVariable& v : variables_) {
    if (v.name == name && v.guid == guid) {
      return &v;
    }
  }
  return nullptr;
}

// Returns a copy, so the result stays valid whatever is done to the store afterwards.
std::optional<StoredVariable> MemoryVariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
  for (const StoredVariable& v : variables_) {
    if (v.name == name && v.guid == guid) {
      return v;
    }
  }
  return std::nullopt;
}

// Does nothing when there is no such variable.
void MemoryVariableStore::Remove(const std::u16string& name, const EFI_GUID& guid) {
  std::erase_if(variables_, [&](const StoredVariable& v) { return v.name == name && v.guid == guid; });
}

void MemoryVariableStore::DiscardVolatile() {
  std::erase_if(variables_, [](const StoredVariable& v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}

uint64_t MemoryVariableStore::UsedBytes() const {
  uint64_t used = 0;
  for (const StoredVariable& v : variables_) {
    // Counts the name in 16-bit units with its terminating NUL, plus the data: an 8-character name
    // with 4 bytes of data takes (8 + 1) * 2 + 4 = 22. GUID and attributes are not counted, and
    // volatile variables are.
    used += (v.name.size() + 1) * 2 + v.data.size();
  }
  return used;
}

std::string MemoryVariableStore::NonVolatileText() const {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredVariable& v : variables_) {
    // Volatile variables belong to the running boot and are left out of the saved text.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    list.push_back({{"name", NameToUtf8(v.name)},
                    {"guid", FormatGuid(v.guid)},
                    {"attributes", v.attributes},
                    {"data", Hex(v.data)}});
  }
  nlohmann::json doc = {{"format", kFormat}, {"variables", list}};
  return doc.dump(1) + "\n";
}

bool MemoryVariableStore::SaveNonVolatile(const std::string& path, std::string* error) const {
  const std::string text = NonVolatileText();
  // Written beside the target and renamed, so an interrupted save never leaves half a store.
  std::string temp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename, which on Windows can fail while the
    // file is open.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      if (error)
        *error = "cannot write " + temp;
      return false;
    }
    out << text;
    // The text may still sit in the stream's buffer after <<, so a full disk can show only at the
    // flush; without this test a cut-off file would replace the good one.
    if (!out.flush()) {
      if (error)
        *error = "cannot write " + temp;
      return false;
    }
  }
  std::error_code ec;
  // Replaces an existing file at the path; the error_code form reports a failure through ec
  // instead of throwing.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    if (error)
      *error = "cannot replace " + path + ": " + ec.message();
    return false;
  }
  return true;
}

bool MemoryVariableStore::LoadNonVolatile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error)
      *error = path + ": " + what;
    return false;
  };
  std::string text, what;
  if (!ReadHostFile(path, 256ull << 20, &text, &what)) {
    return fail(what);
  }
  // Errors from the text loader name only the entry; fail puts the path in front, as in
  // "store.json: variable 2: bad name, guid or data".
  if (!LoadNonVolatileText(text, &what)) {
    return fail(what);
  }
  return true;
}

bool MemoryVariableStore::LoadNonVolatileText(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error)
      *error = what;
    return false;
  };
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value that
  // the next test catches.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail("not a JSON variable store");
  }
  if (!doc.contains("format") || !doc["format"].is_string() || doc["format"].get<std::string>() != kFormat) {
    return fail(std::string("unknown format (expected \"") + kFormat + "\")");
  }
  if (!doc.contains("variables") || !doc["variables"].is_array()) {
    return fail("no \"variables\" list");
  }
  // Entries gather here first, so an error in the last one still leaves variables_ unchanged.
  std::vector<StoredVariable> loaded;
  size_t index = 0;
  for (const auto& item : doc["variables"]) {
    // Counts from zero: the third entry is reported as "variable 2".
    std::string where = "variable " + std::to_string(index++);
    // is_number_unsigned also turns away negative and fractional attributes, so the 64-bit read
    // below gets the exact number.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("guid") ||
        !item["guid"].is_string() || !item.contains("attributes") || !item["attributes"].is_number_unsigned() ||
        !item.contains("data") || !item["data"].is_string()) {
      return fail(where + ": needs name, guid, attributes and data");
    }
    StoredVariable v;
    v.name = NameFromUtf8(item["name"].get<std::string>());
    auto guid = ParseGuid(item["guid"].get<std::string>());
    auto data = ParseHex(item["data"].get<std::string>());
    // A name ends at its first NUL for every caller, so one inside could never be found again.
    if (v.name.empty() || v.name.find(u'\0') != std::u16string::npos || !guid || !data) {
      return fail(where + ": bad name, guid or data");
    }
    // Checked at 64 bits because a direct read as uint32_t would silently cut the value:
    // 4294967296 would become 0.
    if (item["attributes"].get<uint64_t>() > UINT32_MAX) {
      return fail(where + ": attributes above 32 bits");
    }
    v.guid = *guid;
    v.attributes = item["attributes"].get<uint32_t>();
    v.data = std::move(*data);
    loaded.push_back(std::move(v));
  }
  // Loaded variables replace the non-volatile ones; volatile ones of this boot stay.
  std::erase_if(variables_, [](const StoredVariable& v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  // Going through Put keeps identities unique: a loaded variable replaces a remaining volatile one
  // of the same name and GUID, and of two equal entries in the text the later wins.
  for (StoredVariable& v : loaded) {
    Put(v);
  }
  return true;
}

}  // namespace zkemu
