// Small vendor services of the platform, each present only when the scenario names it:
//
//   unattended-mode: {active: true, null-interface: false}
//   boot-state: {state: 1, status: success}
//   boot-setting: {value: 0, status: success}     BootSettingProtocol: GetSetting / SetSetting
//   embedded-recovery-device: {present: true, device: 0x14, function: 0, location-status: success,
//                              pci-path: [[0x1C, 0], [0, 0]], path-status: success,
//                              path-shape: valid | null | malformed}
//       pci-path (optional) also installs EmbeddedRecoveryDevicePathProtocol: PciRoot(0) and
//       one Pci(device, function) node per pair; path-shape makes a successful GetDevicePath
//       give NULL or a path whose first node is shorter than a node header.
//   recovery-cancel: {status: success}
//   fallback-recovery: {status: EFI_NOT_FOUND}
//   reserved-volume-names: {status: success, install-at: start | end-of-dxe}
//   recovery-prepare-a / recovery-prepare-b: {}
//   token-service-ready / companion / boot-order-repair-trigger / system-info-ready:
//       {install-at: ...}   markers
//   fast-boot-off-signal: {at: end-of-dxe}     signals FastBootOffEventGroup then
//
// Every call is recorded (kind "call", source = the registry name).
#include <cstring>
#include <set>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/EmbeddedRecoveryDeviceProtocol.h"
#include "platform/vendor/FallbackRecoveryProtocol.h"
#include "platform/vendor/PlatformStateProtocols.h"
#include "platform/vendor/RecoveryPrepareProtocol.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

// A stand-in whose table functions take no interface argument: the instance of the running
// boot is kept for the trampolines.
template <typename Self>
class VendorStandIn : public Service {
 public:
  // Needs installAt_ from Configure, so a Configure that comes later has no effect on when this
  // service installs. The derived class supplies the real work in a public InstallNow.
  void Install(Machine& machine) override {
    // Each Self gets its own active_, so different services never overwrite each other's. Within
    // one Self, the instance installed last answers the calls. Both pointers are set before RunAt,
    // because InstallNow and the trampolines depend on them.
    active_ = static_cast<Self*>(this);
    machine_ = &machine;
    // InstallNow is not virtual: the cast to Self picks the derived version at compile time, so a
    // class without one fails to build.
    install_ = [this] { static_cast<Self*>(this)->InstallNow(); };
    // RunAt is given the address of the function object, so it has to be a member: a local would
    // be gone once Install returns.
    RunAt(machine, installAt_, &install_);
  }

 protected:
  // Every call starts from a null handle, the UEFI way to ask for a new one, so a service that
  // installs two protocols does not put them on the same handle. The interface pointer refers to a
  // member of the service, which therefore has to outlive the boot that uses it.
  void InstallInterface(const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    machine_->InstallProtocol(&handle, guid, interface);
  }
  // Files the call under Self::kName, so the trampolines do not repeat the service name. It goes
  // through machine_ and so works only after Install.
  void Record(const std::string& operation, std::map<std::string, std::string> fields = {},
              const std::string& detail = "") {
    RecordCall(*machine_, Self::kName, operation, std::move(fields), detail);
  }

  // The protocol functions receive no context pointer, so this static is their only way back to
  // the configured instance.
  static inline Self* active_ = nullptr;
  Machine* machine_ = nullptr;
  InstallTime installAt_ = InstallTime::Start;
  std::function<void()> install_;
};

// Answers one yes-or-no question with the configured value. It can also publish the protocol with
// a null interface, to exercise callers that find the GUID but get no table.
class UnattendedModeService : public VendorStandIn<UnattendedModeService> {
 public:
  static constexpr const char* kName = "unattended-mode";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"active", "null-interface", "install-at"}, kName);
    active = BoolOr(s, "active", true);
    nullInterface = BoolOr(s, "null-interface", false);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    table_.IsActive = IsActive;
    // The GUID is installed in both cases. With null-interface true only the pointer is null,
    // which differs from leaving the service out of the scenario, where the protocol is absent.
    InstallInterface(gUnattendedModeProtocolGuid, nullInterface ? nullptr : &table_);
  }

 private:
  static BOOLEAN EFIAPI IsActive() {
    active_->Record("IsActive", {{"result", active_->active ? "TRUE" : "FALSE"}});
    return active_->active;
  }
  bool active = true;
  bool nullInterface = false;
  UnattendedModeProtocol table_{};
};

// Reports a fixed state number and status taken from the scenario; no call changes either of them.
class BootStateService : public VendorStandIn<BootStateService> {
 public:
  static constexpr const char* kName = "boot-state";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"state", "status", "install-at"}, kName);
    state_ = static_cast<uint32_t>(UintOr(s, "state", 1, UINT32_MAX));
    status_ = StatusOr(s, "status", EFI_SUCCESS);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    table_.GetState = GetState;
    InstallInterface(gBootStateProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI GetState(UINT32* state) {
    BootStateService& self = *active_;
    // Read before the output is written, so the record shows what the caller had put in the
    // variable. With 7 in it and a configured state of 1, the record has preset 7 and state 1.
    const std::string preset = state == nullptr ? "null" : std::to_string(*state);
    // A configured error leaves the caller's variable as it was. EFI_ERROR is false for warning
    // codes, so with a warning status the state is still written.
    if (state != nullptr && !EFI_ERROR(self.status_)) {
      *state = self.state_;
    }
    self.Record("GetState",
                {{"preset", preset}, {"state", std::to_string(self.state_)}, {"status", StatusText(self.status_)}},
                StatusText(self.status_));
    // A null pointer takes precedence over the configured status.
    return state == nullptr ? EFI_INVALID_PARAMETER : self.status_;
  }
  uint32_t state_ = 1;
  EFI_STATUS status_ = EFI_SUCCESS;
  BootStateProtocol table_{};
};

// The boot setting an encrypted-disk boot changes for the time the OS loader runs; what its
// value means belongs to the platform.
class BootSettingService : public VendorStandIn<BootSettingService> {
 public:
  static constexpr const char* kName = "boot-setting";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"value", "status", "install-at"}, kName);
    value_ = static_cast<uint32_t>(UintOr(s, "value", 0, UINT32_MAX));
    status_ = StatusOr(s, "status", EFI_SUCCESS);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    // value_ keeps the scenario's number and current_ is the working copy. With value 0, a
    // SetSetting of 5 makes GetSetting return 5 until the next InstallNow puts 0 back.
    current_ = value_;  // the setting starts from its stored value at every boot
    table_.GetSetting = GetSetting;
    table_.SetSetting = SetSetting;
    InstallInterface(gBootSettingProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI GetSetting(UINT32* value) {
    BootSettingService& self = *active_;
    if (value != nullptr && !EFI_ERROR(self.status_)) {
      *value = self.current_;
    }
    // Records the setting as held here, even when an error status kept it from the caller.
    self.Record("GetSetting", {{"value", std::to_string(self.current_)}, {"status", StatusText(self.status_)}},
                std::to_string(self.current_));
    return value == nullptr ? EFI_INVALID_PARAMETER : self.status_;
  }
  // The new value comes in through a pointer, which is only read.
  static EFI_STATUS EFIAPI SetSetting(UINT32* value) {
    BootSettingService& self = *active_;
    if (value == nullptr) {
      self.Record("SetSetting", {{"value", "null"}}, "null");
      return EFI_INVALID_PARAMETER;
    }
    // With an error status the old value stays in force, yet the record below still shows the
    // value that was asked for.
    if (!EFI_ERROR(self.status_)) {
      self.current_ = *value;
    }
    self.Record("SetSetting", {{"value", std::to_string(*value)}, {"status", StatusText(self.status_)}},
                std::to_string(*value));
    return self.status_;
  }
  // The configured starting value, which SetSetting leaves alone.
  uint32_t value_ = 0;
  uint32_t current_ = 0;
  EFI_STATUS status_ = EFI_SUCCESS;
  BootSettingProtocol table_{};
};

// Describes one PCI device in two independent ways: as a device and function pair, and, when
// pci-path is given, as a full device path from a second protocol. The two are not checked against
// each other, so a scenario can make them disagree.
class EmbeddedDeviceService : public VendorStandIn<EmbeddedDeviceService> {
 public:
  static constexpr const char* kName = "embedded-recovery-device";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s,
              {"present", "device", "function", "location-status", "pci-path", "path-status", "path-shape",
               "install-at"},
              kName);
    present_ = BoolOr(s, "present", true);
    // 31 and 7 are the highest PCI device and function numbers (5 and 3 bits), so values within
    // these limits fit a uint8_t.
    device_ = static_cast<uint8_t>(UintOr(s, "device", 0x14, 31));
    function_ = static_cast<uint8_t>(UintOr(s, "function", 0, 7));
    locationStatus_ = StatusOr(s, "location-status", EFI_SUCCESS);
    pathStatus_ = StatusOr(s, "path-status", EFI_SUCCESS);
    // Read whether or not pci-path is given, but it matters only with pci-path, since otherwise no
    // path protocol is installed.
    if (const YAML::Node shape = s["path-shape"]) {
      const std::string text = shape.as<std::string>();
      if (text != "valid" && text != "null" && text != "malformed") {
        FailAt(shape, "path-shape is valid, null or malformed");
      }
      pathShape_ = text;
    }
    if (const YAML::Node list = s["pci-path"]) {
      RequireSequence(list, "pci-path");
      // The presence of the key turns the second protocol on, not the number of its entries.
      hasPath_ = true;
      for (const YAML::Node& pair : list) {
        RequireSequence(pair, "a pci-path entry");
        if (pair.size() != 2) {
          FailAt(pair, "a pci-path entry is [device, function]");
        }
        // Order matters: the pairs become path nodes in the order listed, from the root bridge
        // towards the device.
        pciNodes_.push_back({static_cast<uint8_t>(ReadUint(pair[0], 31)), static_cast<uint8_t>(ReadUint(pair[1], 7))});
      }
    }
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    // Starts from a zeroed table, so a member not assigned below is null.
    table_ = {};
    table_.IsPresent = IsPresent;
    table_.GetLocation = GetLocation;
    table_.Prepare = Prepare;
    InstallInterface(gEmbeddedRecoveryDeviceProtocolGuid, &table_);
    if (hasPath_) {
      // The bytes must exist before the protocol is published, because GetDevicePath hands out a
      // pointer to them.
      BuildPath();
      pathTable_.GetDevicePath = GetDevicePath;
      InstallInterface(gEmbeddedRecoveryDevicePathProtocolGuid, &pathTable_);
    }
  }

 private:
  // Lays the nodes end to end with no padding, as UEFI device paths require: a 12-byte ACPI root,
  // 6 bytes for each PCI node and a 4-byte end node. The pairs [0x1C, 0] and [0, 0] give 12 + 6 +
  // 6 + 4 = 28 bytes.
  void BuildPath() {
    path_.clear();
    auto append = [this](const void* node, size_t size) {
      const auto* bytes = static_cast<const uint8_t*>(node);
      path_.insert(path_.end(), bytes, bytes + size);
    };
    ACPI_HID_DEVICE_PATH root{};
    // The length is two bytes, low byte first. All nodes here are shorter than 256 bytes, so the
    // high byte is 0.
    root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(root), 0}};
    root.HID = 0x0A0341D0;  // PNP0A03
    append(&root, sizeof(root));
    for (const auto& [device, function] : pciNodes_) {
      PCI_DEVICE_PATH pci{};
      pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(pci), 0}};
      pci.Device = device;
      pci.Function = function;
      append(&pci, sizeof(pci));
    }
    // Without this end node, code walking the path would run past the buffer.
    const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    append(&end, sizeof(end));
    if (pathShape_ == "malformed") {
      // Bytes 2 and 3 hold the first node's length. It becomes 2, below the 4-byte header, while
      // the bytes that follow stay intact. A walker that trusts the length would step into the
      // middle of the header.
      path_[2] = 2;  // the first node claims less than its own header
      path_[3] = 0;
    }
  }
  static BOOLEAN EFIAPI IsPresent() {
    active_->Record("IsPresent", {{"result", active_->present_ ? "TRUE" : "FALSE"}});
    return active_->present_;
  }
  static EFI_STATUS EFIAPI GetLocation(EmbeddedDeviceLocation* location) {
    EmbeddedDeviceService& self = *active_;
    if (location == nullptr) {
      self.Record("GetLocation", {}, "EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    if (!EFI_ERROR(self.locationStatus_)) {
      location->Device = self.device_;
      location->Function = self.function_;
    }
    // The configured numbers are recorded even when an error status left the caller's structure
    // untouched; the detail text tells the two cases apart.
    self.Record("GetLocation", {{"device", std::to_string(self.device_)}, {"function", std::to_string(self.function_)}},
                StatusText(self.locationStatus_));
    return self.locationStatus_;
  }
  // Has no configurable result: it always succeeds, and its only effect is the record.
  static EFI_STATUS EFIAPI Prepare() {
    active_->Record("Prepare");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetDevicePath(EFI_DEVICE_PATH_PROTOCOL** path) {
    EmbeddedDeviceService& self = *active_;
    if (path == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The null shape still returns the configured success status, so a caller that checks only the
    // status ends up with a null path. Otherwise the pointer leads straight into path_: the caller
    // does not own it, and the next BuildPath may invalidate it.
    if (!EFI_ERROR(self.pathStatus_)) {
      *path = self.pathShape_ == "null" ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(self.path_.data());
    }
    // Calls RecordCall directly, because this protocol is recorded under its own source name
    // instead of kName.
    RecordCall(*self.machine_, "embedded-recovery-device-path", "GetDevicePath", {}, StatusText(self.pathStatus_));
    return self.pathStatus_;
  }

  bool present_ = true;
  uint8_t device_ = 0x14;
  uint8_t function_ = 0;
  EFI_STATUS locationStatus_ = EFI_SUCCESS;
  EFI_STATUS pathStatus_ = EFI_SUCCESS;
  bool hasPath_ = false;
  std::string pathShape_ = "valid";
  std::vector<std::pair<uint8_t, uint8_t>> pciNodes_;
  std::vector<uint8_t> path_;
  EmbeddedRecoveryDeviceProtocol table_{};
  EmbeddedRecoveryDevicePathProtocol pathTable_{};
};

// Only reports the configured status; a Cancel call changes nothing in this service.
class RecoveryCancelService : public VendorStandIn<RecoveryCancelService> {
 public:
  static constexpr const char* kName = "recovery-cancel";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "install-at"}, kName);
    status_ = StatusOr(s, "status", EFI_SUCCESS);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    table_ = {};
    table_.Cancel = Cancel;
    InstallInterface(gRecoveryCancelProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI Cancel() {
    active_->Record("Cancel", {{"status", StatusText(active_->status_)}}, StatusText(active_->status_));
    return active_->status_;
  }
  EFI_STATUS status_ = EFI_SUCCESS;
  RecoveryCancelProtocol table_{};
};

// Records what a caller tried to launch and returns the configured status. Nothing is started,
// even on success.
class FallbackRecoveryService : public VendorStandIn<FallbackRecoveryService> {
 public:
  static constexpr const char* kName = "fallback-recovery";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "install-at"}, kName);
    // The default is an error, unlike the other services here: unless the scenario says otherwise,
    // the launch fails.
    status_ = StatusOr(s, "status", EFI_NOT_FOUND);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    table_.Launch = Launch;
    InstallInterface(gFallbackRecoveryProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI Launch(UINT32 type, const VOID* data) {
    // Fingerprint is given a length of 32, so a non-null data must point to at least 32 readable
    // bytes. The type is recorded but does not affect the result.
    active_->Record("Launch",
                    {{"type", std::to_string(type)},
                     {"data", data == nullptr ? "null" : Fingerprint(static_cast<const uint8_t*>(data), 32)},
                     {"status", StatusText(active_->status_)}},
                    StatusText(active_->status_));
    return active_->status_;
  }
  EFI_STATUS status_ = EFI_NOT_FOUND;
  FallbackRecoveryProtocol table_{};
};

// Keeps a list of names that callers fill through AddName and query through IsReservedName. The
// list starts empty; the scenario sets only the status of AddName.
class ReservedVolumeNameService : public VendorStandIn<ReservedVolumeNameService> {
 public:
  static constexpr const char* kName = "reserved-volume-names";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "install-at"}, kName);
    status_ = StatusOr(s, "status", EFI_SUCCESS);
    installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    // Names added in an earlier boot must not carry over into this one.
    names_.clear();
    table_.AddName = AddName;
    table_.IsReservedName = IsReservedName;
    InstallInterface(gReservedVolumeNameProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI AddName(const CHAR16* name, UINTN length) {
    ReservedVolumeNameService& self = *active_;
    const std::string text = Ucs2Text(name);
    // The length counts the NUL.
    if (name == nullptr || length != text.size() + 1) {
      // For example, "DATA" has to come with length 5; a length of 4 is reported as a fault.
      self.machine_->Fault(std::string(kName) + ".AddName: length " + std::to_string(length) + " for \"" + text + "\"");
    }
    // With an error status the name is not kept, so a later IsReservedName for it answers FALSE.
    // Adding a name twice has no further effect, since names_ is a set.
    if (!EFI_ERROR(self.status_)) {
      self.names_.insert(text);
    }
    self.Record("AddName", {{"name", text}, {"length", std::to_string(length)}, {"status", StatusText(self.status_)}},
                text);
    return self.status_;
  }
  static BOOLEAN EFIAPI IsReservedName(const CHAR16* label) {
    ReservedVolumeNameService& self = *active_;
    const std::string text = Ucs2Text(label);
    // Compares the whole converted text exactly, including upper and lower case.
    const bool reserved = self.names_.count(text) != 0;
    self.Record("IsReservedName", {{"name", text}, {"result", reserved ? "TRUE" : "FALSE"}}, text);
    return reserved;
  }
  EFI_STATUS status_ = EFI_SUCCESS;
  std::set<std::string> names_;
  ReservedVolumeNameProtocol table_{};
};

// One class for protocols that differ only in name and GUID. Each pair of arguments makes a
// separate type with its own active_, so the variants can be installed side by side.
template <const char* Name, const EFI_GUID* Guid>
class PrepareService : public VendorStandIn<PrepareService<Name, Guid>> {
 public:
  static constexpr const char* kName = Name;
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"install-at"}, Name);
    // The base class depends on the template arguments, so its members are found only through
    // this-> or a qualified name.
    this->installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    table_.Run = Run;
    this->InstallInterface(*Guid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI Run() {
    PrepareService::active_->Record("Run");
    return EFI_SUCCESS;
  }
  RecoveryPrepareProtocol table_{};
};

// A protocol whose presence is all that matters.
template <const char* Name, const EFI_GUID* Guid>
class MarkerService : public VendorStandIn<MarkerService<Name, Guid>> {
 public:
  static constexpr const char* kName = Name;
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"install-at"}, Name);
    this->installAt_ = ReadInstallTime(s);
  }
  void InstallNow() {
    // The address of dummy_ serves only as a non-null interface pointer.
    this->InstallInterface(*Guid, &dummy_);
    // A marker has no functions to call, so its installation is what gets recorded.
    this->Record("installed");
  }

 private:
  uint64_t dummy_ = 0;
};

// Publishes no protocol and so needs no trampolines: it derives from Service directly and only
// schedules one event-group signal.
class FastBootOffSignalService : public Service {
 public:
  static constexpr const char* kName = "fast-boot-off-signal";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"at"}, kName);
    const std::string at = StringOr(s, "at", "end-of-dxe");
    if (at != "end-of-dxe") {
      // Reached only when the key is present, since the default passes the test. Install relies on
      // this check, because it uses EndOfDxe without looking at the setting.
      FailAt(s["at"], "at must be end-of-dxe");
    }
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    signal_ = [this] {
      // Recorded before the signal, so the entry comes ahead of anything the signalled handlers
      // record.
      RecordCall(*machine_, kName, "SignalFastBootOff");
      machine_->SignalEventGroup(gFastBootOffEventGroupGuid);
    };
    RunAt(machine, InstallTime::EndOfDxe, &signal_);
  }

 private:
  Machine* machine_ = nullptr;
  std::function<void()> signal_;
};

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kPrepareA[] = "recovery-prepare-a";
constexpr char kPrepareB[] = "recovery-prepare-b";
constexpr char kTokenReady[] = "token-service-ready";
constexpr char kCompanion[] = "companion";
constexpr char kRepairTrigger[] = "boot-order-repair-trigger";
constexpr char kSystemInfoReady[] = "system-info-ready";

using PrepareAService = PrepareService<kPrepareA, &gRecoveryPrepareProtocolAGuid>;
using PrepareBService = PrepareService<kPrepareB, &gRecoveryPrepareProtocolBGuid>;
using TokenServiceReadyService = MarkerService<kTokenReady, &gTokenServiceReadyProtocolGuid>;
using CompanionService = MarkerService<kCompanion, &gCompanionProtocolGuid>;
using BootOrderRepairTriggerService = MarkerService<kRepairTrigger, &gBootOrderRepairTriggerGuid>;
using SystemInfoReadyService = MarkerService<kSystemInfoReady, &gSystemInfoReadyProtocolGuid>;

}  // namespace

// The names here repeat each class's kName. Keep the two equal, or the records will carry a
// different name from the one the scenario uses.
ZKEMU_REGISTER_SERVICE("unattended-mode", UnattendedModeService);
ZKEMU_REGISTER_SERVICE("boot-state", BootStateService);
ZKEMU_REGISTER_SERVICE("boot-setting", BootSettingService);
ZKEMU_REGISTER_SERVICE("embedded-recovery-device", EmbeddedDeviceService);
ZKEMU_REGISTER_SERVICE("recovery-cancel", RecoveryCancelService);
ZKEMU_REGISTER_SERVICE("fallback-recovery", FallbackRecoveryService);
ZKEMU_REGISTER_SERVICE("reserved-volume-names", ReservedVolumeNameService);
ZKEMU_REGISTER_SERVICE("recovery-prepare-a", PrepareAService);
ZKEMU_REGISTER_SERVICE("recovery-prepare-b", PrepareBService);
ZKEMU_REGISTER_SERVICE("token-service-ready", TokenServiceReadyService);
ZKEMU_REGISTER_SERVICE("companion", CompanionService);
ZKEMU_REGISTER_SERVICE("boot-order-repair-trigger", BootOrderRepairTriggerService);
ZKEMU_REGISTER_SERVICE("system-info-ready", SystemInfoReadyService);
ZKEMU_REGISTER_SERVICE("fast-boot-off-signal", FastBootOffSignalService);

}  // namespace zkemu
