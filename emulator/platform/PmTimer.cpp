// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz read at port 0x1808
// (4 bytes), following the virtual clock. Each read costs a microsecond of virtual time, as a
// port read does on real hardware, so that a driver polling it always sees it advance.
//
// Settings (services: pm-timer:): port (default 0x1808), read-cost-us (default 1).
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/platform/HostCpu.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

class PmTimerService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"port", "read-cost-us"}, "pm-timer");
    if (!s || s.IsNull())
      return;
    port_ = static_cast<uint16_t>(UintOr(s, "port", port_, 0xFFFC));
    readCostUs_ = UintOr(s, "read-cost-us", readCostUs_, 1000);
  }

  void Install(Machine& machine) override {
    Machine* m = &machine;
    machine.io().Claim(
        port_, static_cast<uint16_t>(port_ + 3),
        [this, m](uint16_t port, uint8_t width) -> uint32_t {
          SpendDeviceTime(*m, readCostUs_);
          const unsigned __int128 ticks = static_cast<unsigned __int128>(m->clock().NowUs()) * 3'579'545u / 1'000'000u;
          const uint32_t value = static_cast<uint32_t>(ticks) & 0xFFFFFFu;
          const unsigned shift = 8u * (port - port_);
          const uint32_t shifted = value >> shift;
          return width == 1 ? (shifted & 0xFF) : width == 2 ? (shifted & 0xFFFF) : shifted;
        },
        nullptr);
  }

 private:
  uint16_t port_ = 0x1808;
  uint64_t readCostUs_ = 1;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("pm-timer", PmTimerService);

}  // namespace zkemu
