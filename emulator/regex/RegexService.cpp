/*
 * Offers the UEFI regular expression protocol to emulated drivers, with PCRE2 doing the matching.
 * Install publishes a table of two entry functions; each turns the protocol pointer back into the
 * service and forwards the call to the method of the same purpose. Compiled patterns live for one
 * call, so calls share only the machine pointer and the protocol block.
 */
#include "emulator/regex/RegexService.h"

// Must come before pcre2.h: it maps the generic pcre2 names to the 16-bit library, whose code
// units are the size of CHAR16.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <string>

#include "emulator/core/Machine.h"
#include "tools/common/Ucs2Text.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// A null self stays null, which the entry functions answer with EFI_INVALID_PARAMETER.
RegexService* From(EFI_REGULAR_EXPRESSION_PROTOCOL* self) {
  return self == nullptr ? nullptr : ServiceFrom<RegexService>(self, RegexService::kSignature);
}

EFI_STATUS EFIAPI MatchStringEntry(EFI_REGULAR_EXPRESSION_PROTOCOL* self, const CHAR16* string, const CHAR16* pattern,
                                   EFI_REGEX_SYNTAX_TYPE* syntax, BOOLEAN* result, EFI_REGEX_CAPTURE** captures,
                                   UINTN* count) {
  RegexService* service = From(self);
  return service == nullptr ? EFI_INVALID_PARAMETER
                            : service->MatchString(string, pattern, syntax, result, captures, count);
}

EFI_STATUS EFIAPI GetInfoEntry(EFI_REGULAR_EXPRESSION_PROTOCOL* self, UINTN* size, EFI_REGEX_SYNTAX_TYPE* list) {
  RegexService* service = From(self);
  return service == nullptr ? EFI_INVALID_PARAMETER : service->GetInfo(size, list);
}

}  // namespace

void RegexService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = kSignature;
  block_.owner = this;
  block_.table.MatchString = MatchStringEntry;
  block_.table.GetInfo = GetInfoEntry;
  handle_ = nullptr;
  // The table lies inside this object, so the service must stay alive and in place while the
  // protocol is installed.
  machine.InstallProtocol(&handle_, gEfiRegularExpressionProtocolGuid, &block_.table);
}

EFI_STATUS RegexService::GetInfo(UINTN* size, EFI_GUID* list) {
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN needed = sizeof(EFI_GUID);
  // Callers may ask first: *size of 0 returns EFI_BUFFER_TOO_SMALL with *size set to 16, and a
  // second call with that much room gets the one GUID. A null list gets the same answer whatever
  // the size.
  if (*size < needed || list == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  list[0] = gEfiRegexSyntaxTypePerlGuid;
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS RegexService::MatchString(const CHAR16* string, const CHAR16* pattern, const EFI_GUID* syntax,
                                     BOOLEAN* result, EFI_REGEX_CAPTURE** captures, UINTN* count) {
  // captures is optional, but asking for it requires count. Both are written only on a match, so
  // after FALSE or an error they hold whatever the caller put there.
  if (string == nullptr || pattern == nullptr || result == nullptr || (captures != nullptr && count == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (syntax != nullptr && !(*syntax == gEfiRegexSyntaxTypePerlGuid)) {
    return EFI_UNSUPPORTED;
  }
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &errorOffset, nullptr);
  if (code == nullptr) {
    machine_->trace().Record({.kind = TraceKind::Call,
                              .source = "regex",
                              .summary = "MatchString: bad pattern",
                              .fields = {{"pattern", zktools::Ucs2ToUtf8(pattern)}}});
    return EFI_INVALID_PARAMETER;
  }
  // Sized from the pattern, so there is room for every group and a match returns a positive rc:
  // the highest group that took part, plus one.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(string), PCRE2_ZERO_TERMINATED, 0, 0, data, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  if (rc == PCRE2_ERROR_NOMATCH) {
    *result = FALSE;
  } else if (rc < 0) {
    status = EFI_DEVICE_ERROR;  // match limits: the service could not decide
  } else {
    *result = TRUE;
    if (captures != nullptr) {
      uint32_t groups = 0;
      pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
      // Entry 0 is the whole match, so a pattern without groups still yields one capture.
      const size_t n = static_cast<size_t>(groups) + 1;
      auto* out = static_cast<EFI_REGEX_CAPTURE*>(machine_->AllocateDriverPool(n * sizeof(EFI_REGEX_CAPTURE)));
      if (out == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        for (size_t i = 0; i < n; ++i) {
          // For "(a)|(b)", n is 3. Matching "a" gives rc 2, so group 2 is past the end; matching
          // "b" gives rc 3 with group 1 unset. Either way the idle group becomes a null pointer
          // with length 0.
          const bool set = i < static_cast<size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
          // Captures point into the caller's string and are not terminated; Length counts CHAR16
          // units, not bytes. They are valid only as long as that string is.
          out[i].CapturePtr = set ? const_cast<CHAR16*>(string) + ovector[2 * i] : nullptr;
          out[i].Length = set ? ovector[2 * i + 1] - ovector[2 * i] : 0;
        }
        *captures = out;
        *count = n;
      }
    }
  }
  // Each path after a successful compile comes through here, so a new early return above would
  // leak both objects.
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return status;
}

ZKEMU_REGISTER_SERVICE("regex", RegexService);

}  // namespace zkemu
