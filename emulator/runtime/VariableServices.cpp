/*
 * Reads, lists, writes and measures variables on behalf of callers of the runtime table, applying
 * the access rules before the store is touched. Reads and writes find an entry by name and GUID,
 * and VisibleNow then decides whether the caller may know of it, depending on whether boot
 * services have ended. A write passes a fixed sequence of checks, then deletes, appends, replaces
 * or creates; once its arguments are accepted, each return goes through one recording step, so
 * refusals are traced as well as successes. The listing keeps no cursor: the caller's previous
 * name and GUID are the position.
 */
#include "emulator/runtime/VariableServices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "emulator/core/Digest.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/TextForms.h"
#include "emulator/core/Trace.h"

namespace zkemu {

namespace {

// The terminator counts towards this limit, so the longest name ReadName accepts has 1023
// characters.
constexpr size_t kMaxNameChars = 1024;
// A bit outside this mask is an invalid parameter. Being in it does not mean being supported:
// authenticated and hardware error record variables are refused by separate checks.
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                                      0x10u /* authenticated write (deprecated) */;

// A NUL-terminated name within the limit, or nullopt.
std::optional<std::u16string> ReadName(const CHAR16* name) {
  // A null pointer gives nullopt but an empty name gives an empty string, because callers tell
  // them apart: GetVariable answers an empty name with EFI_NOT_FOUND, SetVariable with
  // EFI_INVALID_PARAMETER.
  if (name == nullptr) {
    return std::nullopt;
  }
  std::u16string out;
  for (size_t i = 0; i < kMaxNameChars; ++i) {
    if (name[i] == 0) {
      return out;
    }
    out.push_back(name[i]);
  }
  return std::nullopt;
}

// Global variables that only the firmware sets; everyone else is refused.
bool IsReadOnlyGlobal(const std::u16string& name, const EFI_GUID& guid) {
  static const char16_t* const names[] = {u"BootCurrent",
                                          u"BootOptionSupport",
                                          u"ConInDev",
                                          u"ConOutDev",
                                          u"ErrOutDev",
                                          u"LangCodes",
                                          u"PlatformLangCodes",
                                          u"SecureBoot",
                                          u"SetupMode",
                                          u"SignatureSupport",
                                          u"OsIndicationsSupported",
                                          u"VendorKeys"};
  // The names are reserved under the global GUID alone; the same name under another GUID is an
  // ordinary variable.
  if (guid != gEfiGlobalVariableGuid) {
    return false;
  }
  return std::any_of(std::begin(names), std::end(names), [&](const char16_t* n) { return name == n; });
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}


}  // namespace

// The four objects are held by reference and not owned, so they must outlive the services.
VariableServices::VariableServices(Machine& machine, MemoryVariableStore& store, EventQueue& events,
                                   const MemoryPool& memory)
    : machine_(machine), store_(store), events_(events), memory_(memory) {}

void VariableServices::Record(const std::string& summary, std::map<std::string, std::string> fields) {
  machine_.trace().Record(
      {.kind = TraceKind::Variable, .source = "runtime", .summary = summary, .fields = std::move(fields)});
}

// With attributes 3 (non-volatile, boot service) a variable is visible until ExitBootServices and
// hidden afterwards; with 7, which adds runtime access, it stays visible.
bool VariableServices::VisibleNow(const StoredVariable& v) const {
  return !afterExitBootServices_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Follows the usual two-call protocol. For a 5-byte variable, a call with *size 0 sets *size to 5
// and returns EFI_BUFFER_TOO_SMALL; a second call with a 5-byte buffer gets the data.
EFI_STATUS VariableServices::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                        void* data) {
  std::optional<std::u16string> key = ReadName(name);
  if (!key || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Variable services may be called up to TPL_CALLBACK; notification code above it must defer.
  if (events_.Tpl() > TPL_CALLBACK) {
    machine_.Fault("GetVariable called at TPL " + std::to_string(events_.Tpl()));
  }
  if (key->empty()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable* v = store_.Lookup(*key, *guid);
  // A hidden variable gets the same answer as a missing one, so the caller cannot tell that it
  // exists.
  if (v == nullptr || !VisibleNow(*v)) {
    return EFI_NOT_FOUND;
  }
  // This test comes before the null check on data, so that a caller may ask for the size without a
  // buffer. The attributes are delivered in this case too.
  if (*size < v->data.size()) {
    *size = v->data.size();
    if (attributes != nullptr) {
      *attributes = v->attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v->data.empty()) {
    std::memcpy(data, v->data.data(), v->data.size());
  }
  *size = v->data.size();
  if (attributes != nullptr) {
    *attributes = v->attributes;
  }
  return EFI_SUCCESS;
}

// Name and GUID are both input and output: an empty name starts the walk, and each result is
// passed back in to get the next one, in the order of the store, until EFI_NOT_FOUND.
EFI_STATUS VariableServices::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  events_.RequireTpl("GetNextVariableName", TPL_CALLBACK);
  if (size == nullptr || name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name passed in must end within the buffer the caller says it has.
  size_t chars = *size / 2;
  size_t length = 0;
  while (length < chars && name[length] != 0) {
    ++length;
  }
  // No terminator was found within the buffer. A size of 0 or 1 ends here too, since it holds no
  // whole character.
  if (length == chars) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string current(name, length);
  const std::vector<StoredVariable>& all = store_.Items();
  size_t next = 0;
  if (!current.empty()) {
    // The previous variable must still be present and visible. If it was deleted between two
    // calls, the position is lost and the caller has to start again.
    auto it = std::find_if(all.begin(), all.end(), [&](const StoredVariable& v) {
      return v.name == current && v.guid == *guid && VisibleNow(v);
    });
    if (it == all.end()) {
      return EFI_INVALID_PARAMETER;
    }
    next = static_cast<size_t>(it - all.begin()) + 1;
  }
  // Hidden entries are stepped over: after ExitBootServices, with stored attributes 7, 3, 7, the
  // walk goes from index 0 to index 2.
  while (next < all.size() && !VisibleNow(all[next])) {
    ++next;
  }
  if (next >= all.size()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable& v = all[next];
  // Bytes including the terminator, so "BootOrder" needs (9 + 1) * 2 = 20.
  UINTN needed = (v.name.size() + 1) * 2;
  // Name and GUID stay untouched here, so the caller can repeat the call from the same position
  // with a larger buffer.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *size = needed;
  return EFI_SUCCESS;
}

// The order of the checks decides which status a call with several problems gets, and the store is
// changed only after the last of them.
EFI_STATUS VariableServices::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                        const void* data) {
  std::optional<std::u16string> key = ReadName(name);
  if (!key || key->empty() || guid == nullptr || (size != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::string nameText = MemoryVariableStore::NameToUtf8(*key);
  // A value is kept out of the trace either for its name or for its content. The flag is set
  // before any check below, so refused writes are redacted too.
  bool secret = IsSecretVariableName(*key) || HoldsUrlCredentials(static_cast<const uint8_t*>(data), data ? size : 0);
  if (IsSecretVariableName(*key)) {
    // Whatever later shows the value (a console line, a call's arguments) shows it redacted.
    const auto* bytes = static_cast<const uint8_t*>(data);
    machine_.trace().secrets().AddVariable({*key, *guid, attributes, std::vector<uint8_t>(bytes, bytes + size)});
  }
  if (events_.Tpl() > TPL_CALLBACK) {
    machine_.Fault("SetVariable called at TPL " + std::to_string(events_.Tpl()));
  }
  // Returns the status it was given, so that each exit below can record and return in one
  // statement.
  auto record = [&](const std::string& action, EFI_STATUS status) {
    std::map<std::string, std::string> fields = {{"action", action},
                                                 {"name", nameText},
                                                 {"guid", FormatGuid(*guid)},
                                                 {"attributes", std::to_string(attributes)},
                                                 {"size", std::to_string(size)},
                                                 {"status", StatusText(status)}};
    if (secret) {
      fields["data"] = "<redacted>";
    } else if (*key == u"OsRecoveryImageSign" && data != nullptr) {
      // The trace can show which key was written without holding its bytes.
      fields["data"] = "key SHA-256 " + Fingerprint(static_cast<const uint8_t*>(data), size);
    } else {
      fields["data"] = Hex(static_cast<const uint8_t*>(data), data ? size : 0);
    }
    std::string summary = action + " " + nameText + " (" + machine_.GuidName(*guid) + ") attributes " +
                          std::to_string(attributes) + ", " + std::to_string(size) + " bytes";
    if (EFI_ERROR(status)) {
      summary += " -> " + StatusText(status);
    }
    Record(summary, std::move(fields));
    return status;
  };

  if ((attributes & ~kKnownAttributes) != 0) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  // The counter moves only while it is armed and driver dispatch has begun. With 2, the first
  // write lowers it to 1 and goes on, the second reaches 0 and fails; at 0 it is off, so one
  // arming fails one write. Writes refused above are not counted.
  if (failWriteAt_ != 0 && memory_.DriverDispatch() && --failWriteAt_ == 0) {
    return record("set (failure injected)", failWriteStatus_);
  }
  if (attributes & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | 0x10u)) {
    return record("set", EFI_UNSUPPORTED);  // No authenticated variables on this platform.
  }
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  // The boot manager records the option it boots in BootCurrent; a firmware component that boots
  // an option is that boot manager, so BootCurrent is read-only only once the OS owns the
  // machine.
  const bool bootManagerWrite = *key == u"BootCurrent" && !afterExitBootServices_;
  // Placed before the deletion branch, so these variables can be neither written nor deleted.
  if (IsReadOnlyGlobal(*key, *guid) && !bootManagerWrite) {
    machine_.Fault("SetVariable " + nameText + ": a read-only variable of the firmware");
    return record("set", EFI_WRITE_PROTECTED);
  }
  // The append bit describes this call, not the variable, so it is removed before attributes are
  // compared or stored.
  uint32_t base = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Runtime access requires boot service access: 5 (non-volatile, runtime) is refused, 7 passes. A
  // base of 0 is let through because it means deletion.
  if (base != 0 && ((base & EFI_VARIABLE_RUNTIME_ACCESS) && !(base & EFI_VARIABLE_BOOTSERVICE_ACCESS))) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  if (base != 0 && !(base & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  // After ExitBootServices only runtime variables exist for the caller.
  if (afterExitBootServices_ && base != 0 && (base & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  StoredVariable* existing = store_.Lookup(*key, *guid);
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  // A base of 0 deletes whatever the size is. Size 0 deletes unless appending: attributes 7 with
  // no data is a deletion, the same with the append bit is not.
  bool erase = base == 0 || (size == 0 && !append);
  if (existing != nullptr && !VisibleNow(*existing)) {
    // Hidden from runtime callers, yet still there: neither deleted nor replaced by them.
    return record(erase ? "delete" : "set", erase ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
  }
  if (erase) {
    if (existing == nullptr) {
      return record("delete", EFI_NOT_FOUND);
    }
    // Deleting with no attributes needs no match; deleting by size 0 has to name the stored
    // attributes exactly.
    if (base != 0 && base != existing->attributes) {
      machine_.Fault("SetVariable " + nameText + ": deletion with attributes " + std::to_string(base) +
            " of a variable with attributes " + std::to_string(existing->attributes));
      return record("delete", EFI_INVALID_PARAMETER);
    }
    store_.Remove(*key, *guid);
    return record("delete", EFI_SUCCESS);
  }
  // Attributes are fixed when a variable is created; to change them, a caller has to delete it
  // first.
  if (existing != nullptr && existing->attributes != base) {
    machine_.Fault("SetVariable " + nameText + ": attributes " + std::to_string(base) + " differ from the stored " +
          std::to_string(existing->attributes));
    return record("set", EFI_INVALID_PARAMETER);
  }
  // Appending nothing succeeds without creating the variable if it does not exist.
  if (append && size == 0) {
    return record("append", EFI_SUCCESS);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t newDataSize = (append && existing ? existing->data.size() : 0) + size;
  // An entry costs its name with the terminator plus its data: "BootOrder" with 4 bytes takes 20 +
  // 4 = 24.
  uint64_t entry = (key->size() + 1) * 2 + newDataSize;
  // The old entry is taken out of the total because the new one replaces it; otherwise rewriting a
  // variable in a nearly full store would fail. This relies on UsedBytes counting entries in the
  // same way.
  uint64_t used = store_.UsedBytes() - (existing ? (existing->name.size() + 1) * 2 + existing->data.size() : 0);
  // Checked before anything is modified, so a write that does not fit leaves the old value intact.
  if (entry > store_.maxVariableSize || used + entry > store_.capacity) {
    return record(append ? "append" : "set", EFI_OUT_OF_RESOURCES);
  }
  // Changing the entry in place keeps its position, and with it the order GetNextVariableName
  // walks.
  if (existing != nullptr) {
    if (!append) {
      existing->data.clear();
    }
    existing->data.insert(existing->data.end(), bytes, bytes + size);
  } else {
    store_.Put({*key, *guid, base, std::vector<uint8_t>(bytes, bytes + size)});
  }
  return record(append ? "append" : "set", EFI_SUCCESS);
}

// The attributes are only validated; the figures are for the whole store, whatever kind is asked
// about. The remaining space is held at 0 if the use exceeds the capacity, where an unsigned
// subtraction would wrap.
EFI_STATUS VariableServices::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                              UINT64* maxSize) {
  events_.RequireTpl("QueryVariableInfo", TPL_CALLBACK);
  if (maxStorage == nullptr || remaining == nullptr || maxSize == nullptr || attributes == 0 ||
      (attributes & ~kKnownAttributes) != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  // The same kinds SetVariable refuses: no authenticated or hardware error record storage.
  if (attributes & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | 0x10u | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) {
    return EFI_UNSUPPORTED;
  }
  *maxStorage = store_.capacity;
  *remaining = store_.capacity - std::min(store_.capacity, store_.UsedBytes());
  *maxSize = store_.maxVariableSize;
  return EFI_SUCCESS;
}

}  // namespace zkemu
