// The services behind the setup actions, each present only when the scenario names it:
//
//   setup-defaults: {fail: {RestoreSecurityDefaults: EFI_ACCESS_DENIED}}
//       SetupDefaultsProtocol: every operation recorded with its DefaultsRequest (version, kind,
//       data size; never the data, which may be the administrator password); EFI_SUCCESS
//       unless fail names the operation.
//   local-media-update: {status: success}
//       LocalMediaUpdateProtocol: StartUpdate's status.
//   system-diagnostics: {status: success}
//       the diagnostics application, a file of the firmware volume that LoadImage finds by its
//       file node; started, it records that it ran and returns status.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "emulator/core/Machine.h"
#include "emulator/core/PeImage.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupActionProtocols.h"

namespace zkemu {
namespace {

// ---- Setup defaults ----

class SetupDefaultsService;
// The protocol functions carry no context, so they find the service here. Install sets it, and the
// latest one installed takes over.
SetupDefaultsService* gDefaults = nullptr;

// The position is the slot number the functions in Install pass to Call, so the order here and the
// numbers there have to change together. Configure checks the names under fail against the same
// array.
const char* const kDefaultsOperations[] = {"LoadFactoryDefaults", "LoadCustomDefaults", "CustomDefaultsSaved",
                                           "RestoreSecurityDefaults"};

// Checks and records the setup default operations without restoring anything. All four table
// entries lead into Call, which differs between them only by slot.
class SetupDefaultsService : public Service {
 public:
  static constexpr const char* kName = "setup-defaults";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"fail"}, kName);
    if (s && s["fail"]) {
      for (const auto& entry : s["fail"]) {
        const std::string operation = entry.first.as<std::string>();
        // A misspelt operation is refused here; stored unchecked, it would never match in Call and
        // the operation would quietly succeed.
        if (std::find_if(std::begin(kDefaultsOperations), std::end(kDefaultsOperations),
                         [&](const char* o) { return operation == o; }) == std::end(kDefaultsOperations)) {
          FailAt(entry.first, "fail: takes the operations of SetupDefaultsProtocol");
        }
        fail_[operation] = ReadStatus(entry.second);
      }
    }
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    gDefaults = this;
    // The lambdas capture nothing, which is what lets them become plain function pointers. The
    // slot number is the only thing that tells Call which operation was used.
    table_.LoadFactoryDefaults = [](DefaultsRequest* r) EFIAPI { return Call(0, r); };
    table_.LoadCustomDefaults = [](DefaultsRequest* r) EFIAPI { return Call(1, r); };
    table_.CustomDefaultsSaved = [](DefaultsRequest* r) EFIAPI { return Call(2, r); };
    table_.RestoreSecurityDefaults = [](DefaultsRequest* r) EFIAPI { return Call(3, r); };
    machine.NameGuid(gSetupDefaultsProtocolGuid, "SetupDefaultsProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gSetupDefaultsProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS Call(int slot, DefaultsRequest* request) {
    if (gDefaults == nullptr) {
      return EFI_NOT_READY;
    }
    Machine& m = *gDefaults->machine_;
    const std::string operation = kDefaultsOperations[slot];
    // Both pointers are tested before the parameter block is read below. The fault names the
    // operation, and the call is not recorded.
    if (request == nullptr || request->Parameters == nullptr) {
      m.Fault(std::string(kName) + ": " + operation + " without a request or its parameter block");
      return EFI_INVALID_PARAMETER;
    }
    const DefaultsParameters& p = *request->Parameters;
    // The last test wants the data pointer and size to agree: NULL with size 0 passes, as does an
    // address with size 8, while NULL with size 8 or an address with size 0 is refused.
    if (request->Version != DEFAULTS_REQUEST_VERSION || p.Kind != DEFAULTS_PARAMETERS_KIND || p.Reserved != 0 ||
        (p.Data == nullptr) != (p.DataSize == 0)) {
      m.Fault(std::string(kName) + ": " + operation + " with request version " + std::to_string(request->Version) +
              ", kind " + std::to_string(p.Kind) + ", " + std::to_string(p.DataSize) + " bytes of data at " +
              (p.Data == nullptr ? "NULL" : "an address"));
      return EFI_INVALID_PARAMETER;
    }
    // The fail setting is looked up only once the request has passed the checks, so a malformed
    // request gets EFI_INVALID_PARAMETER whatever the scenario says.
    auto it = gDefaults->fail_.find(operation);
    const EFI_STATUS status = it == gDefaults->fail_.end() ? EFI_SUCCESS : it->second;
    RecordCall(m, kName, operation, {{"data-size", std::to_string(p.DataSize)}, {"status", StatusText(status)}},
               std::to_string(p.DataSize) + " bytes of data -> " + StatusText(status));
    return status;
  }

  SetupDefaultsProtocol table_{};
  Machine* machine_ = nullptr;
  std::map<std::string, EFI_STATUS> fail_;
};

// ---- Firmware update from local media ----

Machine* gUpdateMachine = nullptr;
// Copied from the service at Install, because StartUpdate takes no argument and its lambda cannot
// capture. A Configure after that has no effect on the answer until the next Install.
EFI_STATUS gUpdateStatus = EFI_SUCCESS;

// Stands in for the update protocol: StartUpdate records the call and returns the configured
// status, and no update takes place.
class LocalMediaUpdateService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status"}, "local-media-update");
    status_ = StatusOr(s, "status", EFI_SUCCESS);
  }
  void Install(Machine& machine) override {
    gUpdateMachine = &machine;
    gUpdateStatus = status_;
    table_.StartUpdate = []() EFIAPI -> EFI_STATUS {
      if (gUpdateMachine != nullptr) {
        RecordCall(*gUpdateMachine, "local-media-update", "StartUpdate", {{"status", StatusText(gUpdateStatus)}},
                   StatusText(gUpdateStatus));
      }
      return gUpdateStatus;
    };
    machine.NameGuid(gLocalMediaUpdateProtocolGuid, "LocalMediaUpdateProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gLocalMediaUpdateProtocolGuid, &table_);
  }

 private:
  LocalMediaUpdateProtocol table_{};
  EFI_STATUS status_ = EFI_SUCCESS;
};

// ---- The diagnostics application ----

constexpr EFI_GUID kSystemDiagnosticsAppGuid = {
    0xAF8898C9, 0x9B92, 0x4556, {0x83, 0x18, 0xE4, 0x25, 0xC9, 0xDE, 0x0A, 0x65}};

// Whether the path ends in the firmware-volume file node of the application.
bool IsDiagnosticsPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The limit of 64 nodes ends the walk on a path that has no end node. A null path skips the loop
  // and gives false.
  for (size_t nodes = 0; path != nullptr && nodes < 64; ++nodes) {
    // The length is stored low byte first: 0x14 and 0x00 give 20, 0x04 and 0x01 give 260.
    const size_t length = path->Length[0] | path->Length[1] << 8;
    // A node is at least its 4-byte header. A length of 0 would otherwise leave the walk standing
    // on the same node.
    if (path->Type == END_DEVICE_PATH_TYPE || length < 4) {
      return false;
    }
    if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_PIWG_FW_FILE_DP && length == 20) {
      // The 20 bytes are the 4-byte header and the 16-byte GUID after it. The first file node
      // decides the answer, whether it matches or not.
      return std::memcmp(reinterpret_cast<const uint8_t*>(path) + 4, &kSystemDiagnosticsAppGuid, 16) == 0;
    }
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(path) + length);
  }
  return false;
}

// Makes a small application image loadable by device path and ties a behaviour to its digest.
// Loading goes through the image source, and starting the image runs the behaviour, which records
// the run and returns the status.
class SystemDiagnosticsService : public Service {
 public:
  static constexpr const char* kName = "system-diagnostics";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status"}, kName);
    status_ = StatusOr(s, "status", EFI_SUCCESS);
  }
  void Install(Machine& machine) override {
    // A second Install on the same machine would register the source and the behaviour again.
    // Another machine gets its own registration.
    if (registeredOn_ == &machine) {
      return;  // sources and behaviours stay for the machine's life
    }
    registeredOn_ = &machine;
    const std::vector<uint8_t> image = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {'d', 'i', 'a', 'g'});
    // The lambda holds its own copy of the image and so does not depend on the local vector. For
    // other paths it returns nullopt, meaning this source has no image to offer.
    machine.AddImageSource([image](const EFI_DEVICE_PATH_PROTOCOL* path,
                                   const std::string&) -> std::optional<std::vector<uint8_t>> {
      return IsDiagnosticsPath(path) ? std::optional(image) : std::nullopt;
    });
    // A pointer and not a copy: a later Install on the same machine returns early, so this is how
    // a status from a new Configure reaches the behaviour already registered. The service has to
    // outlive that registration.
    const EFI_STATUS* status = &status_;
    // The digest is taken over the same bytes the source hands out, which is what connects the
    // loaded image with this behaviour; filePath stays empty.
    machine.RegisterImageBehaviour({.filePath = "", .digest = ImageDigest(image.data(), image.size())},
                                   [status](ImageContext& context) {
                                     RecordCall(*context.machine, kName, "run", {{"status", StatusText(*status)}},
                                                StatusText(*status));
                                     return *status;
                                   });
  }

 private:
  Machine* registeredOn_ = nullptr;
  EFI_STATUS status_ = EFI_SUCCESS;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("setup-defaults", SetupDefaultsService);
ZKEMU_REGISTER_SERVICE("local-media-update", LocalMediaUpdateService);
ZKEMU_REGISTER_SERVICE("system-diagnostics", SystemDiagnosticsService);

}  // namespace zkemu
