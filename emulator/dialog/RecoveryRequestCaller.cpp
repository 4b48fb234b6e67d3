// recovery-request-caller: the other firmware drivers that call RecoveryRequestProtocol, as a
// scenario describes them. At End-of-DXE or Ready-to-Boot (TPL_CALLBACK, as the platform's boot
// manager would) it locates the protocol and makes the listed calls in order:
//
//   services:
//     recovery-request-caller:
//       at: ready-to-boot                 or end-of-dxe
//       calls:
//         - {report-no-uefi-boot-option: 0}
//         - {request-recovery: 1}         request type; data: the driver's own 32 zero bytes
//
// Each call and its status are recorded (kind "call").
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Service.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryRequestProtocol.h"

namespace zkemu {
namespace {

constexpr const char* kName = "recovery-request-caller";

class RecoveryRequestCaller : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"at", "calls"}, kName);
    if (!s || s.IsNull()) {
      return;
    }
    const std::string at = StringOr(s, "at", "ready-to-boot");
    if (at != "ready-to-boot" && at != "end-of-dxe") {
      FailAt(s["at"], "at is ready-to-boot or end-of-dxe");
    }
    readyToBoot_ = at == "ready-to-boot";
    if (s["calls"]) {
      RequireSequence(s["calls"], "calls");
      for (const YAML::Node& c : s["calls"]) {
        CheckKeys(c, {"report-no-uefi-boot-option", "request-recovery"}, "a call");
        if (c["report-no-uefi-boot-option"]) {
          calls_.push_back({true, static_cast<uint32_t>(ReadUint(c["report-no-uefi-boot-option"], UINT32_MAX))});
        } else if (c["request-recovery"]) {
          calls_.push_back({false, static_cast<uint32_t>(ReadUint(c["request-recovery"], UINT32_MAX))});
        } else {
          FailAt(c, "a call is report-no-uefi-boot-option or request-recovery");
        }
      }
    }
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    EFI_EVENT event = nullptr;
    machine.SystemTable()->BootServices->CreateEventEx(
        EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
        readyToBoot_ ? &gEfiEventReadyToBootGuid : &gEfiEndOfDxeEventGroupGuid, &event);
  }

 private:
  struct Call {
    bool report;
    uint32_t value;
  };

  static void EFIAPI Notify(EFI_EVENT event, void* context) {
    auto* self = static_cast<RecoveryRequestCaller*>(context);
    self->machine_->SystemTable()->BootServices->CloseEvent(event);
    self->Run();
  }

  void Run() {
    void* interface = nullptr;
    const EFI_STATUS located =
        machine_->SystemTable()->BootServices->LocateProtocol(&gRecoveryRequestProtocolGuid, nullptr, &interface);
    if (EFI_ERROR(located)) {
      RecordCall(*machine_, kName, "LocateProtocol", {{"status", StatusText(located)}},
                 "RecoveryRequestProtocol is not installed");
      return;
    }
    auto* protocol = static_cast<RecoveryRequestProtocol*>(interface);
    for (const Call& c : calls_) {
      // Recorded before the call: a call that resets never returns here.
      const std::string operation = c.report ? "ReportNoUefiBootOption" : "RequestRecovery";
      RecordCall(*machine_, kName, operation, {{"argument", std::to_string(c.value)}, {"status", "calling"}});
      const EFI_STATUS status =
          c.report ? protocol->ReportNoUefiBootOption(c.value) : protocol->RequestRecovery(c.value, requestData_);
      RecordCall(*machine_, kName, operation + " returned",
                 {{"argument", std::to_string(c.value)}, {"status", StatusText(status)}}, StatusText(status));
    }
  }

  Machine* machine_ = nullptr;
  bool readyToBoot_ = true;
  std::vector<Call> calls_;
  uint8_t requestData_[RECOVERY_REQUEST_DATA_SIZE] = {};
};

}  // namespace

ZKEMU_REGISTER_SERVICE("recovery-request-caller", RecoveryRequestCaller);

}  // namespace zkemu
