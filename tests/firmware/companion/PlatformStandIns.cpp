// The reserved-volume-name registry, the settings provider and the token-service marker.
//   reserved-volume-names install-at=late status=0     (status: what AddName answers)
//   recovery-settings config-bits=0x18 config-flags=0x18 trigger-flags=0x1
//   token-service-ready
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "tests/firmware/common/CheckConsole.h"
#include "tests/firmware/companion/StandIns.h"

namespace zk::fwcheck {
namespace {

constexpr UINTN kMaxNames = 8;
// Counts the terminator, so a name has at most 35 characters.
constexpr UINTN kMaxNameLength = 36;

struct VolumeNames {
  CHAR16 names[kMaxNames][kMaxNameLength];
  UINTN count;
  EFI_STATUS answer;
  bool late;
};
constinit VolumeNames gNames = {};

EFI_STATUS EFIAPI AddName(const CHAR16* name, UINTN length) {
  // length includes the terminator: "ESP" comes with length 4 and name[3] must be zero. Null and
  // zero length are tested first, because name[length - 1] is read last.
  if (name == nullptr || length == 0 || length > kMaxNameLength || name[length - 1] != 0) {
    RecordCall("reserved-volume-names", "AddName", "%r (length %u)", EFI_INVALID_PARAMETER,
               static_cast<UINT32>(length));
    return EFI_INVALID_PARAMETER;
  }
  // When the configured status is an error, the name is reported but not stored, so IsReservedName
  // will not find it.
  if (!EFI_ERROR(gNames.answer) && gNames.count < kMaxNames) {
    // The terminator is copied along with the name, which lets IsReservedName use StrCmp on the
    // slot.
    CopyMem(gNames.names[gNames.count++], name, length * sizeof(CHAR16));
  }
  RecordCall("reserved-volume-names", "AddName", "%s", name);
  return gNames.answer;
}

// The match is exact, including case. A null label is not reserved.
BOOLEAN EFIAPI IsReservedName(const CHAR16* label) {
  for (UINTN i = 0; label != nullptr && i < gNames.count; ++i) {
    if (StrCmp(gNames.names[i], label) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

constinit ReservedVolumeNameProtocol gVolumeNames = {AddName, IsReservedName};

// Kept at the 64 bits SettingNumber delivers; FillFlags narrows them when it answers.
struct Settings {
  UINT64 configBits;
  UINT64 configFlags;
  UINT64 triggerFlags;
};
constinit Settings gSettings = {};

EFI_STATUS EFIAPI GetDownloadSettings(RecoverySettings*) {
  RecordCall("recovery-settings", "GetDownloadSettings", "%r", EFI_NOT_FOUND);
  return EFI_NOT_FOUND;  // no download configured: the check runs no recovery
}

EFI_STATUS EFIAPI GetAgentSettings(RecoverySettings*) {
  RecordCall("recovery-settings", "GetAgentSettings", "%r", EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

// The size must match the structure exactly; a larger buffer is refused too. Only the low 16 bits
// of bits are used, low byte first: 0x0118 gives Bits[0] = 0x18 and Bits[1] = 0x01. Of flags, the
// low 32 bits are stored in little-endian order.
EFI_STATUS FillFlags(const CHAR8* operation, RecoveryFlagsBlock* block, UINTN size, UINT64 bits, UINT64 flags) {
  if (block == nullptr || size != sizeof(RecoveryFlagsBlock)) {
    RecordCall("recovery-settings", operation, "%r", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  block->Bits[0] = static_cast<UINT8>(bits);
  block->Bits[1] = static_cast<UINT8>(bits >> 8);
  WriteLe32(&block->Flags, static_cast<UINT32>(flags));
  RecordCall("recovery-settings", operation, "%r", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTriggerFlags(RecoveryFlagsBlock* block, UINTN size) {
  return FillFlags("GetTriggerFlags", block, size, 0, gSettings.triggerFlags);
}

EFI_STATUS EFIAPI GetConfigFlags(RecoveryFlagsBlock* block, UINTN size) {
  return FillFlags("GetConfigFlags", block, size, gSettings.configBits, gSettings.configFlags);
}

constinit RecoverySettingsProtocol gSettingsProtocol = {GetDownloadSettings, GetAgentSettings, nullptr,
                                                        GetTriggerFlags, GetConfigFlags};

// Returns the error as well as printing it, so an installer can report and leave in one statement.
EFI_STATUS BadSetting(const ServiceLine& line, const CHAR8* what) {
  CheckLine("zk-companion error: line %u: %a", static_cast<UINT32>(line.line), what);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

// The detail is formatted first, cut to its buffer, and then placed in the line. An empty detail
// selects the shorter format, giving "zk-call display-claim: ClaimDisplay" without a trailing
// colon; the unused third argument is then ignored.
void RecordCall(const CHAR8* service, const CHAR8* operation, const CHAR8* detailFormat, ...) {
  CHAR8 detail[120];
  VaList args;
  ZK_VA_START(args, detailFormat);
  AsciiVSPrint(detail, sizeof(detail), detailFormat, args);
  ZK_VA_END(args);
  CheckLine(detail[0] != '\0' ? "zk-call %a: %a: %a" : "zk-call %a: %a", service, operation, detail);
}

// A null handle makes the firmware create a new one, and the final nullptr ends the argument list.
// The firmware keeps the interface pointer itself, so the object must outlive this call.
EFI_STATUS InstallOn(const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &guid, interface, nullptr);
}

EFI_STATUS InstallTime(const ServiceLine& line, bool* late) {
  const AsciiStringView at = SettingText(line, "install-at", "start");
  *late = at == "late";
  // The condition is the whole "late or start" test, since || binds tighter than ?:.
  return *late || at == "start" ? EFI_SUCCESS : BadSetting(line, "install-at is start or late");
}

EFI_STATUS InstallReservedVolumeNames(const ServiceLine& line) {
  UINT64 answer = 0;
  if (EFI_ERROR(SettingNumber(line, "status", EFI_SUCCESS, &answer))) {
    return BadSetting(line, "status is a number");
  }
  // EFI_ERROR looks at the top bit, so a failing status must be configured with it, such as
  // 0x8000000000000003 for EFI_UNSUPPORTED. A plain 3 counts as a warning, and AddName would still
  // store names.
  gNames.answer = answer;
  EFI_STATUS status = InstallTime(line, &gNames.late);
  // A late service returns success here without being installed; gNames.late stays set for
  // InstallLateVolumeNames to act on.
  if (EFI_ERROR(status) || gNames.late) {
    return status;
  }
  return InstallOn(gReservedVolumeNameProtocolGuid, &gVolumeNames);
}

EFI_STATUS InstallLateVolumeNames() {
  if (!gNames.late) {
    return EFI_NOT_FOUND;
  }
  // Cleared so that the service is installed at most once; a second call returns EFI_NOT_FOUND.
  gNames.late = false;
  return InstallOn(gReservedVolumeNameProtocolGuid, &gVolumeNames);
}

EFI_STATUS InstallRecoverySettings(const ServiceLine& line) {
  if (EFI_ERROR(SettingNumber(line, "config-bits", 0, &gSettings.configBits)) ||
      EFI_ERROR(SettingNumber(line, "config-flags", 0, &gSettings.configFlags)) ||
      EFI_ERROR(SettingNumber(line, "trigger-flags", 0, &gSettings.triggerFlags))) {
    return BadSetting(line, "config-bits, config-flags and trigger-flags are numbers");
  }
  return InstallOn(gRecoverySettingsProtocolGuid, &gSettingsProtocol);
}

// The protocol is a pure marker: its presence is the message, so the interface is null. With no
// function to call, the report line is printed at installation.
EFI_STATUS InstallTokenServiceReady(const ServiceLine&) {
  RecordCall("token-service-ready", "installed", "");
  return InstallOn(gTokenServiceReadyProtocolGuid, nullptr);
}

}  // namespace zk::fwcheck
