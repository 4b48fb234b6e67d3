// Runtime services: variables with the firmware's rules, time on the virtual clock, and
// ResetSystem, which ends the boot (control never returns to the caller).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Digest.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

namespace {

constexpr size_t kMaxNameChars = 1024;
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                                      0x10u /* authenticated write (deprecated) */;

// A NUL-terminated name within the limit, or nullopt.
std::optional<std::u16string> ReadName(const CHAR16* name) {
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

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool ValidTime(const EFI_TIME& t) {
  static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > monthDays[t.Month - 1] ||
      t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999u) {
    return false;
  }
  bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
  if (t.Month == 2 && t.Day == 29 && !leap) {
    return false;
  }
  return t.TimeZone == 0x07FF || (t.TimeZone >= -1440 && t.TimeZone <= 1440);
}

int64_t SecondsOf(const EFI_TIME& t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

}  // namespace

void EmulatedMachine::SetStartTime(const EFI_TIME& time) {
  startTime_ = time;
  timeOffsetSeconds_ = 0;
  timeZone_ = time.TimeZone;
  daylight_ = time.Daylight;
}

bool EmulatedMachine::VisibleNow(const StoredVariable& v) const {
  return !exitBootServices_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

uint64_t EmulatedMachine::WallClockSeconds() const {
  return static_cast<uint64_t>(SecondsOf(startTime_) + timeOffsetSeconds_ +
                               static_cast<int64_t>(clock_.NowUs() / 1000000));
}

EFI_STATUS EmulatedMachine::GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  RequireTpl("GetTime", TPL_CALLBACK);
  if (time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  int64_t seconds = static_cast<int64_t>(WallClockSeconds());
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  *time = {};
  time->Year = static_cast<UINT16>(year);
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(day);
  time->Hour = static_cast<UINT8>(rest / 3600);
  time->Minute = static_cast<UINT8>(rest / 60 % 60);
  time->Second = static_cast<UINT8>(rest % 60);
  time->Nanosecond = static_cast<UINT32>(clock_.NowUs() % 1000000 * 1000);
  time->TimeZone = timeZone_;
  time->Daylight = daylight_;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;  // 50 ppm, in ppm * 1e6.
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedMachine::SetTime(const EFI_TIME* time) {
  RequireTpl("SetTime", TPL_CALLBACK);
  if (time == nullptr || !ValidTime(*time)) {
    return EFI_INVALID_PARAMETER;
  }
  int64_t now = SecondsOf(startTime_) + static_cast<int64_t>(clock_.NowUs() / 1000000);
  timeOffsetSeconds_ = SecondsOf(*time) - now;
  timeZone_ = time->TimeZone;
  daylight_ = time->Daylight;
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month, time->Day, time->Hour,
                time->Minute, time->Second);
  Record("time", std::string("SetTime ") + text, {{"time", text}}, "runtime");
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedMachine::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                        void* data) {
  std::optional<std::u16string> key = ReadName(name);
  if (!key || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Variable services may be called up to TPL_CALLBACK; notification code above it must defer.
  if (events_.Tpl() > TPL_CALLBACK) {
    Fault("GetVariable called at TPL " + std::to_string(events_.Tpl()));
  }
  if (key->empty()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable* v = variables_.Lookup(*key, *guid);
  if (v == nullptr || !VisibleNow(*v)) {
    return EFI_NOT_FOUND;
  }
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
  if (!v->data.empty()) {
    std::memcpy(data, v->data.data(), v->data.size());
  }
  *size = v->data.size();
  if (attributes != nullptr) {
    *attributes = v->attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedMachine::GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  RequireTpl("GetNextVariableName", TPL_CALLBACK);
  if (size == nullptr || name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name passed in must end within the buffer the caller says it has.
  size_t chars = *size / 2;
  size_t length = 0;
  while (length < chars && name[length] != 0) {
    ++length;
  }
  if (length == chars) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string current(name, length);
  const std::vector<StoredVariable>& all = variables_.Items();
  size_t next = 0;
  if (!current.empty()) {
    auto it = std::find_if(all.begin(), all.end(), [&](const StoredVariable& v) {
      return v.name == current && v.guid == *guid && VisibleNow(v);
    });
    if (it == all.end()) {
      return EFI_INVALID_PARAMETER;
    }
    next = static_cast<size_t>(it - all.begin()) + 1;
  }
  while (next < all.size() && !VisibleNow(all[next])) {
    ++next;
  }
  if (next >= all.size()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable& v = all[next];
  UINTN needed = (v.name.size() + 1) * 2;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedMachine::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                        const void* data) {
  std::optional<std::u16string> key = ReadName(name);
  if (!key || key->empty() || guid == nullptr || (size != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::string nameText = MemoryVariableStore::NameToUtf8(*key);
  bool secret = IsSecretVariableName(*key) || HoldsUrlCredentials(static_cast<const uint8_t*>(data), data ? size : 0);
  if (events_.Tpl() > TPL_CALLBACK) {
    Fault("SetVariable called at TPL " + std::to_string(events_.Tpl()));
  }
  auto record = [&](const std::string& action, EFI_STATUS status) {
    std::map<std::string, std::string> fields = {{"action", action},
                                                 {"name", nameText},
                                                 {"guid", GuidText(*guid)},
                                                 {"attributes", std::to_string(attributes)},
                                                 {"size", std::to_string(size)},
                                                 {"status", StatusText(status)}};
    if (secret) {
      fields["data"] = "<redacted>";
    } else if (*key == u"OsRecoveryImageSign" && data != nullptr) {
      fields["data"] = "key SHA-256 " + Fingerprint(static_cast<const uint8_t*>(data), size);
    } else {
      fields["data"] = Hex(static_cast<const uint8_t*>(data), data ? size : 0);
    }
    std::string summary = action + " " + nameText + " (" + GuidName(*guid) + ") attributes " +
                          std::to_string(attributes) + ", " + std::to_string(size) + " bytes";
    if (EFI_ERROR(status)) {
      summary += " -> " + StatusText(status);
    }
    Record("variable", summary, std::move(fields), "runtime");
    return status;
  };

  if ((attributes & ~kKnownAttributes) != 0) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  if (failVariableWriteAt_ != 0 && memory_.DriverDispatch() && --failVariableWriteAt_ == 0) {
    return record("set (failure injected)", failVariableWriteStatus_);
  }
  if (attributes & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | 0x10u)) {
    return record("set", EFI_UNSUPPORTED);  // No authenticated variables on this platform.
  }
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  if (IsReadOnlyGlobal(*key, *guid)) {
    Fault("SetVariable " + nameText + ": a read-only variable of the firmware");
    return record("set", EFI_WRITE_PROTECTED);
  }
  uint32_t base = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (base != 0 && ((base & EFI_VARIABLE_RUNTIME_ACCESS) && !(base & EFI_VARIABLE_BOOTSERVICE_ACCESS))) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  if (base != 0 && !(base & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  // After ExitBootServices only runtime variables exist for the caller.
  if (exitBootServices_ && base != 0 && (base & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return record("set", EFI_INVALID_PARAMETER);
  }
  StoredVariable* existing = variables_.Lookup(*key, *guid);
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  bool erase = base == 0 || (size == 0 && !append);
  if (existing != nullptr && !VisibleNow(*existing)) {
    // Hidden from runtime callers, yet still there: neither deleted nor replaced by them.
    return record(erase ? "delete" : "set", erase ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
  }
  if (erase) {
    if (existing == nullptr) {
      return record("delete", EFI_NOT_FOUND);
    }
    if (base != 0 && base != existing->attributes) {
      Fault("SetVariable " + nameText + ": deletion with attributes " + std::to_string(base) +
            " of a variable with attributes " + std::to_string(existing->attributes));
      return record("delete", EFI_INVALID_PARAMETER);
    }
    variables_.Remove(*key, *guid);
    return record("delete", EFI_SUCCESS);
  }
  if (existing != nullptr && existing->attributes != base) {
    Fault("SetVariable " + nameText + ": attributes " + std::to_string(base) + " differ from the stored " +
          std::to_string(existing->attributes));
    return record("set", EFI_INVALID_PARAMETER);
  }
  if (append && size == 0) {
    return record("append", EFI_SUCCESS);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t newDataSize = (append && existing ? existing->data.size() : 0) + size;
  uint64_t entry = (key->size() + 1) * 2 + newDataSize;
  uint64_t used = variables_.UsedBytes() - (existing ? (existing->name.size() + 1) * 2 + existing->data.size() : 0);
  if (entry > variables_.maxVariableSize || used + entry > variables_.capacity) {
    return record(append ? "append" : "set", EFI_OUT_OF_RESOURCES);
  }
  if (existing != nullptr) {
    if (!append) {
      existing->data.clear();
    }
    existing->data.insert(existing->data.end(), bytes, bytes + size);
  } else {
    variables_.Put({*key, *guid, base, std::vector<uint8_t>(bytes, bytes + size)});
  }
  return record(append ? "append" : "set", EFI_SUCCESS);
}

EFI_STATUS EmulatedMachine::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                              UINT64* maxSize) {
  RequireTpl("QueryVariableInfo", TPL_CALLBACK);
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
  *maxStorage = variables_.capacity;
  *remaining = variables_.capacity - std::min(variables_.capacity, variables_.UsedBytes());
  *maxSize = variables_.maxVariableSize;
  return EFI_SUCCESS;
}

void EmulatedMachine::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const void* data) {
  static const char* names[] = {"cold", "warm", "shutdown", "platform-specific"};
  std::string typeName = type <= EfiResetPlatformSpecific ? names[type] : "unknown";
  std::map<std::string, std::string> fields = {{"type", typeName}, {"status", StatusText(status)}};
  // Reset data starts with a NUL-terminated UCS-2 description.
  std::string description;
  if (data != nullptr && dataSize >= 2) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::u16string text;
    for (UINTN i = 0; i + 1 < dataSize; i += 2) {
      const auto c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
      if (c == 0) {
        break;
      }
      text += c;
    }
    description = zktools::Ucs2ToUtf8(text);
    fields["description"] = description;
  }
  Record("reset",
         "ResetSystem " + typeName + " " + StatusText(status) + (description.empty() ? "" : " (" + description + ")"),
         std::move(fields), "runtime");
  throw BootEnded{type, status, description.empty() ? "ResetSystem" : description};
}

}  // namespace zkemu
