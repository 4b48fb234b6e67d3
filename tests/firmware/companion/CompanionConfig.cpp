#include "tests/firmware/companion/CompanionConfig.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Strings.h"

namespace zk::fwcheck {
namespace {

bool IsSpace(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of line from *at on, skipping blanks; empty at the end.
AsciiStringView NextWord(AsciiStringView line, UINTN* at) {
  while (*at < line.Length() && IsSpace(line[*at])) {
    ++*at;
  }
  const UINTN start = *at;
  while (*at < line.Length() && !IsSpace(line[*at])) {
    ++*at;
  }
  return line.Substring(start, *at - start);
}

EFI_STATUS ParseLine(AsciiStringView line, UINTN number, CompanionConfig* config) {
  UINTN at = 0;
  const AsciiStringView name = NextWord(line, &at);
  if (name.Empty()) {
    return EFI_SUCCESS;
  }
  if (config->serviceCount == kMaxServices) {
    return EFI_INVALID_PARAMETER;
  }
  ServiceLine& service = config->services[config->serviceCount++];
  service.name = name;
  service.line = number;
  for (AsciiStringView word = NextWord(line, &at); !word.Empty(); word = NextWord(line, &at)) {
    UINTN equals = 0;
    while (equals < word.Length() && word[equals] != '=') {
      ++equals;
    }
    if (equals == 0 || equals == word.Length() || service.settingCount == kMaxSettings) {
      return EFI_INVALID_PARAMETER;
    }
    service.settings[service.settingCount++] = {word.Substring(0, equals), word.Substring(equals + 1)};
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ParseCompanionConfig(AsciiStringView text, CompanionConfig* config, UINTN* errorLine) {
  ZeroMem(config, sizeof(*config));
  UINTN number = 1;
  for (UINTN start = 0; start < text.Length(); ++number) {
    UINTN end = start;
    while (end < text.Length() && text[end] != '\n') {
      ++end;
    }
    UINTN content = start;
    while (content < end && text[content] != '#') {
      ++content;
    }
    if (EFI_ERROR(ParseLine(text.Substring(start, content - start), number, config))) {
      *errorLine = number;
      return EFI_INVALID_PARAMETER;
    }
    start = end + 1;
  }
  return EFI_SUCCESS;
}

const ServiceLine* FindService(const CompanionConfig& config, AsciiStringView name) {
  for (UINTN i = 0; i < config.serviceCount; ++i) {
    if (config.services[i].name == name) {
      return &config.services[i];
    }
  }
  return nullptr;
}

AsciiStringView SettingText(const ServiceLine& service, AsciiStringView key, AsciiStringView fallback) {
  for (UINTN i = 0; i < service.settingCount; ++i) {
    if (service.settings[i].key == key) {
      return service.settings[i].value;
    }
  }
  return fallback;
}

EFI_STATUS SettingNumber(const ServiceLine& service, AsciiStringView key, UINT64 fallback, UINT64* value) {
  const AsciiStringView text = SettingText(service, key, AsciiStringView());
  *value = fallback;
  if (text.Empty()) {
    return EFI_SUCCESS;
  }
  CHAR8 digits[24];
  if (text.Length() >= sizeof(digits)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(digits, text.Data(), text.Length());
  digits[text.Length()] = '\0';
  const CHAR8* end = nullptr;
  const bool hex = text.Length() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const EFI_STATUS status =
      hex ? AsciiStrHexToUint64S(digits + 2, &end, value) : AsciiStrDecimalToUint64S(digits, &end, value);
  return EFI_ERROR(status) || *end != '\0' ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace zk::fwcheck
