// Platform services the setup driver asks at start, each present only when the scenario names
// it:
//
//   platform-features: {bytes: "01 02 ...", status: success, failures: 0, install-at: start}
//       GetFeatures fills the 32-byte record with bytes (zero-padded); its first `failures`
//       calls return `status` instead (EFI_DEVICE_ERROR when failures is set and status is not).
//   platform-smm-query: {answer: 0}
//       the SMM handler that answers byte 1 of its 2-byte request.
//
// Every call is recorded (kind "call", source = the registry name).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/SmmCommunication.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupPlatformProtocols.h"
#include "platform/vendor/SetupSmmHandlers.h"

namespace zkemu {
namespace {

class PlatformFeatureService : public Service {
 public:
  static constexpr const char* kName = "platform-features";
  static constexpr uint64_t kSignature = 0x54414546544C505AULL;  // "ZPLTFEAT"

  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"bytes", "status", "failures", "install-at"}, kName);
    if (s && s["bytes"]) {
      bytes_ = ReadHex(s["bytes"]);
      if (bytes_.size() > sizeof(PlatformFeatureRecord)) {
        FailAt(s["bytes"], "bytes: at most 32");
      }
    }
    failures_ = UintOr(s, "failures", 0, 1000);
    failStatus_ = StatusOr(s, "status", failures_ != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    if (failures_ == 0 && failStatus_ != EFI_SUCCESS) {
      failures_ = UINT64_MAX;  // a status alone fails every call
    }
    installAt_ = ReadInstallTime(s);
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    calls_ = 0;
    block_.owner = this;
    block_.signature = kSignature;
    block_.table.GetFeatures = &GetFeatures;
    install_ = [this] {
      EFI_HANDLE handle = nullptr;
      machine_->InstallProtocol(&handle, gPlatformFeatureProtocolGuid, &block_.table);
    };
    RunAt(machine, installAt_, &install_);
  }

 private:
  static EFI_STATUS EFIAPI GetFeatures(PlatformFeatureProtocol* This, PlatformFeatureRecord* features) {
    auto* self = ServiceFrom<PlatformFeatureService>(This, kSignature);
    if (self == nullptr || features == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const bool fail = self->calls_++ < self->failures_;
    const EFI_STATUS status = fail ? self->failStatus_ : EFI_SUCCESS;
    if (!fail) {
      *features = PlatformFeatureRecord{};
      std::copy(self->bytes_.begin(), self->bytes_.end(), features->Bytes);
    }
    RecordCall(*self->machine_, kName, "GetFeatures", {{"call", std::to_string(self->calls_)}}, StatusText(status));
    return status;
  }

  InterfaceBlock<PlatformFeatureService, PlatformFeatureProtocol> block_{};
  Machine* machine_ = nullptr;
  std::vector<uint8_t> bytes_;
  uint64_t failures_ = 0;
  uint64_t calls_ = 0;
  EFI_STATUS failStatus_ = EFI_SUCCESS;
  InstallTime installAt_ = InstallTime::Start;
  std::function<void()> install_;
};

class PlatformSmmQueryService : public Service {
 public:
  static constexpr const char* kName = "platform-smm-query";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"answer"}, kName);
    answer_ = static_cast<uint8_t>(UintOr(s, "answer", 0, 255));
  }
  void Install(Machine& machine) override {
    Machine* m = &machine;
    const uint8_t answer = answer_;
    SmmCommunication::Attach(machine, gPlatformSmmQueryHandlerGuid, [m, answer](uint8_t* message, size_t length) {
      if (length < sizeof(PlatformSmmQuery)) {
        m->Fault(std::string(kName) + ": request of " + std::to_string(length) + " bytes");
        return;
      }
      message[1] = answer;
      RecordCall(*m, kName, "Query", {{"answer", std::to_string(answer)}});
    });
  }

 private:
  uint8_t answer_ = 0;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("platform-features", PlatformFeatureService);
ZKEMU_REGISTER_SERVICE("platform-smm-query", PlatformSmmQueryService);

}  // namespace zkemu
