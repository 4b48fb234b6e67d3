// Scenario service "fault-injection": the machine's fault switches, so a failure path can be
// followed with zkemu as well as from a test.
//
//   services:
//     fault-injection:
//       boot: 1                      # the boot whose driver dispatch the counts start in
//       fail-allocation: 12          # the 12th pool or page allocation fails
//       fail-variable-write: 3       # the 3rd SetVariable fails ...
//       variable-write-status: EFI_DEVICE_ERROR   # ... with this status
//       refuse-uninstall: ["{...}"]  # protocols whose uninstall is refused (all boots)
#include <vector>

#include "emulator/vendor/VendorSupport.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

class FaultInjectionService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    CheckKeys(settings, {"boot", "fail-allocation", "fail-variable-write", "variable-write-status", "refuse-uninstall"},
              "fault-injection");
    if (!settings || settings.IsNull()) {
      return;
    }
    boot_ = static_cast<uint32_t>(UintOr(settings, "boot", 1, 1000));
    failAllocation_ = UintOr(settings, "fail-allocation", 0);
    failVariableWrite_ = UintOr(settings, "fail-variable-write", 0);
    if (settings["variable-write-status"]) {
      writeStatus_ = ReadStatus(settings["variable-write-status"]);
    }
    if (settings["refuse-uninstall"]) {
      RequireSequence(settings["refuse-uninstall"], "refuse-uninstall");
      for (const YAML::Node& guid : settings["refuse-uninstall"]) {
        refused_.push_back(ReadGuid(guid));
      }
    }
  }

  void Install(Machine& machine) override {
    if (!refusalsSet_) {
      refusalsSet_ = true;
      for (const EFI_GUID& guid : refused_) {
        machine.RefuseUninstall(guid);
      }
    }
    if (machine.BootNumber() == boot_) {
      if (failAllocation_ != 0) {
        machine.FailAllocation(failAllocation_);
      }
      if (failVariableWrite_ != 0) {
        machine.FailVariableWrite(failVariableWrite_, writeStatus_);
      }
    }
  }

 private:
  uint32_t boot_ = 1;
  uint64_t failAllocation_ = 0;
  uint64_t failVariableWrite_ = 0;
  EFI_STATUS writeStatus_ = EFI_DEVICE_ERROR;
  std::vector<EFI_GUID> refused_;
  bool refusalsSet_ = false;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("fault-injection", FaultInjectionService);

}  // namespace zkemu
