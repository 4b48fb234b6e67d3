// The companion's configuration file on the boot disk: one service a line, its name followed
// by its settings as key=value, '#' to the end of a line is a comment. The service names are
// those of the emulator's stand-ins, so a row reads the same on both platforms:
//
//   dialog answers=default,escape
//   reserved-volume-names install-at=late
//   recovery-settings config-bits=0x18 trigger-flags=0x1
//   token-service-ready
//   recovery-notify-handler seed=7
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Status.h"

namespace zk::fwcheck {

inline constexpr UINTN kMaxServices = 16;
inline constexpr UINTN kMaxSettings = 8;

struct ConfigSetting {
  AsciiStringView key;
  AsciiStringView value;
};

struct ServiceLine {
  AsciiStringView name;
  ConfigSetting settings[kMaxSettings];
  UINTN settingCount;
  UINTN line;  // 1-based, for messages
};

struct CompanionConfig {
  ServiceLine services[kMaxServices];
  UINTN serviceCount;
};

// Views into text, which must outlive config.
//   EFI_INVALID_PARAMETER  a setting without '=', or too many services or settings; *errorLine
//                          names the line
EFI_STATUS ParseCompanionConfig(AsciiStringView text, CompanionConfig* config, UINTN* errorLine);

// The service line of that name, or null.
const ServiceLine* FindService(const CompanionConfig& config, AsciiStringView name);

// The value of a setting; fallback when it is not given.
AsciiStringView SettingText(const ServiceLine& service, AsciiStringView key, AsciiStringView fallback);
// A decimal or 0x-hexadecimal setting. EFI_INVALID_PARAMETER when given but not a number.
EFI_STATUS SettingNumber(const ServiceLine& service, AsciiStringView key, UINT64 fallback, UINT64* value);

}  // namespace zk::fwcheck
