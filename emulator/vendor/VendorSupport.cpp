#include "emulator/vendor/VendorSupport.h"

#include <cstdio>

#include "emulator/core/StatusText.h"
#include "emulator/core/Machine.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/SystemTable.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "platform/vendor/EmbeddedRecoveryDeviceProtocol.h"
#include "platform/vendor/FallbackRecoveryProtocol.h"
#include "platform/vendor/PlatformStateProtocols.h"
#include "platform/vendor/RecoveryPrepareProtocol.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

void EFIAPI RunAction(EFI_EVENT, void* context) { (*static_cast<std::function<void()>*>(context))(); }

}  // namespace

void RecordCall(Machine& machine, const std::string& service, const std::string& operation,
                std::map<std::string, std::string> fields, const std::string& detail) {
  std::string summary = operation;
  if (!detail.empty()) {
    summary += ": " + detail;
  }
  fields["operation"] = operation;
  machine.trace().Record({.kind = TraceKind::Call, .source = service, .summary = summary, .fields = std::move(fields)});
}

EFI_STATUS ReadStatus(const YAML::Node& node) {
  const std::string text = ReadString(node);
  if (text == "success" || text == "EFI_SUCCESS") {
    return EFI_SUCCESS;
  }
  for (uint64_t code = 1; code < 0x40; ++code) {
    if (StatusText(EFI_MAX_BIT | code) == text) {
      return EFI_MAX_BIT | code;
    }
    if (StatusText(0xC300000000000000ull | code) == text) {
      return 0xC300000000000000ull | code;
    }
  }
  try {
    return ReadUint(node);
  } catch (const ScenarioError&) {
    FailAt(node, "unknown status \"" + text + "\"");
  }
}

EFI_STATUS StatusOr(const YAML::Node& map, const char* key, EFI_STATUS fallback) {
  if (!map || !map.IsMap() || !map[key]) {
    return fallback;
  }
  return ReadStatus(map[key]);
}

InstallTime ReadInstallTime(const YAML::Node& map) {
  const std::string text = StringOr(map, "install-at", "start");
  if (text == "start") {
    return InstallTime::Start;
  }
  if (text == "end-of-dxe") {
    return InstallTime::EndOfDxe;
  }
  FailAt(map["install-at"], "install-at must be start or end-of-dxe");
}

void RunAt(Machine& machine, InstallTime when, std::function<void()>* action) {
  NameVendorGuids(machine);
  if (when == InstallTime::Start) {
    (*action)();
    return;
  }
  EFI_EVENT event = nullptr;
  machine.SystemTable()->BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunAction, action,
                                                     &gEfiEndOfDxeEventGroupGuid, &event);
}

void NameVendorGuids(Machine& machine) {
  const std::pair<const EFI_GUID*, const char*> names[] = {
      {&gRecoveryRequestProtocolGuid, "RecoveryRequestProtocol"},
      {&gRecoveryPendingMarkerGuid, "RecoveryPendingMarker"},
      {&gRecoverySettingsProtocolGuid, "RecoverySettingsProtocol"},
      {&gFastBootOffEventGroupGuid, "FastBootOffEventGroup"},
      {&gTokenServiceReadyProtocolGuid, "TokenServiceReadyProtocol"},
      {&gBootOrderRepairTriggerGuid, "BootOrderRepairTrigger"},
      {&gCompanionProtocolGuid, "CompanionProtocol"},
      {&gReservedVolumeNameProtocolGuid, "ReservedVolumeNameProtocol"},
      {&gRecoveryPrepareProtocolAGuid, "RecoveryPrepareProtocolA"},
      {&gRecoveryPrepareProtocolBGuid, "RecoveryPrepareProtocolB"},
      {&gUnattendedModeProtocolGuid, "UnattendedModeProtocol"},
      {&gBootStateProtocolGuid, "BootStateProtocol"},
      {&gEmbeddedRecoveryDeviceProtocolGuid, "EmbeddedRecoveryDeviceProtocol"},
      {&gEmbeddedRecoveryDevicePathProtocolGuid, "EmbeddedRecoveryDevicePathProtocol"},
      {&gRecoveryCancelProtocolGuid, "RecoveryCancelProtocol"},
      {&gFallbackRecoveryProtocolGuid, "FallbackRecoveryProtocol"},
      {&gEfiSmmCommunicationProtocolGuid, "SmmCommunication"},
  };
  for (const auto& [guid, name] : names) {
    machine.NameGuid(*guid, name);
  }
}

std::string MaskUrl(const std::string& url) { return MaskUrlCredentials(url); }

std::string Ucs2Text(const CHAR16* text) {
  std::u16string s;
  for (; text != nullptr && *text != 0; ++text) {
    s.push_back(*text);
  }
  return Ucs2ToUtf8(s);
}

}  // namespace zkemu
