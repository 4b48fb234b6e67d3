// Runtime services: variables with the firmware's rules, time on the virtual clock, and
// ResetSystem, which ends the boot (control never returns to the caller).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/StatusText.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February, and 153 days per five months yields the
  // month starts without a table. For 2000-03-01 the day of the year is 0 in era 5, so the result
  // is 5 * 146097 - 719468 = 11017.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Undoes the shift made in DaysFromCivil, so that day 0 is 0000-03-01: 11017 becomes 730485, the
  // first day of era 5, and comes out as 2000-03-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; the last term keeps day 146096, the leap day
  // that ends an era, in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool ValidTime(const EFI_TIME& t) {
  static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to pass before it indexes monthDays. February may have 29 days here; the leap
  // year test below settles that case.
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > monthDays[t.Month - 1] ||
      t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999u) {
    return false;
  }
  bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
  if (t.Month == 2 && t.Day == 29 && !leap) {
    return false;
  }
  // 0x07FF is the unspecified zone; other values are minutes from UTC, up to a day either way.
  return t.TimeZone == 0x07FF || (t.TimeZone >= -1440 && t.TimeZone <= 1440);
}

int64_t SecondsOf(const EFI_TIME& t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

}  // namespace

// The offset is cleared because it was measured against the previous start time.
void EmulatedMachine::SetStartTime(const EFI_TIME& time) {
  startTime_ = time;
  timeOffsetSeconds_ = 0;
  timeZone_ = time.TimeZone;
  daylight_ = time.Daylight;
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
  // The part below a second comes straight from the virtual clock, and SetTime does not shift it:
  // 1234567 us gives 234567000 ns.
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
  // The virtual clock is not moved; the difference is kept instead. With a start of 1000 s and 5 s
  // elapsed, setting 2000 stores 995, and ten seconds later WallClockSeconds gives 1000 + 995 + 15
  // = 2010.
  int64_t now = SecondsOf(startTime_) + static_cast<int64_t>(clock_.NowUs() / 1000000);
  timeOffsetSeconds_ = SecondsOf(*time) - now;
  timeZone_ = time->TimeZone;
  daylight_ = time->Daylight;
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month, time->Day, time->Hour,
                time->Minute, time->Second);
  Record(TraceKind::Time, std::string("SetTime ") + text, {{"time", text}}, "runtime");
  return EFI_SUCCESS;
}

void EmulatedMachine::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const void* data) {
  static const char* names[] = {"cold", "warm", "shutdown", "platform-specific"};
  // The range check keeps an unknown type from indexing past names.
  std::string typeName = type <= EfiResetPlatformSpecific ? names[type] : "unknown";
  std::map<std::string, std::string> fields = {{"type", typeName}, {"status", StatusText(status)}};
  // Reset data starts with a NUL-terminated UCS-2 description.
  std::string description;
  if (data != nullptr && dataSize >= 2) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::u16string text;
    // Takes whole 16-bit units, low byte first, up to the NUL or the end of the data, so an odd
    // last byte is ignored: 41 00 42 00 00 00 gives "AB".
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
  Record(TraceKind::Reset,
         "ResetSystem " + typeName + " " + StatusText(status) + (description.empty() ? "" : " (" + description + ")"),
         std::move(fields), "runtime");
  // The throw unwinds out of the caller, so the trace record has to be made before it.
  throw BootEnded{type, status, description.empty() ? "ResetSystem" : description};
}

}  // namespace zkemu
