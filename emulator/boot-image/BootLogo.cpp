// The boot-logo protocol: a boot manager clears the firmware logo through it before an OS
// loader takes the screen. Every SetBootLogo is recorded (kind "call", source "boot-logo").
//
//   services:
//     boot-logo: {}
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/protocol/BootLogo.h"

namespace zkemu {
namespace {

class BootLogoService;
BootLogoService* gLogo = nullptr;

class BootLogoService : public Service {
 public:
  void Install(Machine& machine) override {
    gLogo = this;
    machine_ = &machine;
    table_.SetBootLogo = SetBootLogo;
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gEfiBootLogoProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI SetBootLogo(EFI_BOOT_LOGO_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* blt, UINTN x, UINTN y,
                                       UINTN width, UINTN height) {
    const bool cleared = blt == nullptr;
    if (cleared && (x != 0 || y != 0 || width != 0 || height != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    RecordCall(*gLogo->machine_, "boot-logo", "SetBootLogo",
               {{"cleared", cleared ? "yes" : "no"}, {"width", std::to_string(width)},
                {"height", std::to_string(height)}},
               cleared ? "logo cleared" : std::to_string(width) + "x" + std::to_string(height));
    return EFI_SUCCESS;
  }

  Machine* machine_ = nullptr;
  EFI_BOOT_LOGO_PROTOCOL table_{};
};

}  // namespace

ZKEMU_REGISTER_SERVICE("boot-logo", BootLogoService);

}  // namespace zkemu
