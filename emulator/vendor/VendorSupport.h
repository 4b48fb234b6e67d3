// Shared pieces of the vendor-service stand-ins: the call record in the trace, statuses read
// from a scenario, installation now or at End-of-DXE, and redaction of what must not be shown.
//
// Vendor tables take no interface argument, so each stand-in class keeps a pointer to the
// instance of the boot now running (set in Install; kept after the
// boot so that a test can still call what a driver left installed) for its trampolines.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/Digest.h"
#include "emulator/core/Machine.h"
#include "platform/uefi/Base.h"

namespace zkemu {

// Records one call of a vendor service: kind "call", source = the service's registry name.
void RecordCall(Machine& machine, const std::string& service, const std::string& operation,
                std::map<std::string, std::string> fields = {}, const std::string& detail = "");

// "EFI_NOT_FOUND", "success", "ErrBadFileHash" or a number.
EFI_STATUS ReadStatus(const YAML::Node& node);
EFI_STATUS StatusOr(const YAML::Node& map, const char* key, EFI_STATUS fallback);

// When a stand-in's protocol appears: "start" (before the drivers load, the default) or
// "end-of-dxe" (from a notification of the End-of-DXE group, after the drivers started).
enum class InstallTime { Start, EndOfDxe };
InstallTime ReadInstallTime(const YAML::Node& map);

// Runs action now, or at End-of-DXE through an event of the machine; the action object must
// outlive the boot (keep it in the service).
void RunAt(Machine& machine, InstallTime when, std::function<void()>* action);

// Gives the vendor GUIDs their names in the machine's trace and reports.
void NameVendorGuids(Machine& machine);

// "scheme://user:password@host/..." -> "scheme://***@host/...".
std::string MaskUrl(const std::string& url);
// UCS-2 text as UTF-8, for the trace.
std::string Ucs2Text(const CHAR16* text);

}  // namespace zkemu
