// system-info-sink: the firmware's system-information sink (SystemInfoSinkProtocol). Each
// SetInfoString is recorded (kind "call": item and text) and shown where the page shows the
// item: the HII string that InfoItemLookupProtocol names for it, in every language.
//
//   services:
//     system-info-sink: {}
//     system-info-sink: {status: EFI_DEVICE_ERROR}     refuse every string with this status
#include <string>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiString.h"
#include "platform/vendor/SetupLookupProtocols.h"
#include "platform/vendor/SetupPlatformProtocols.h"

namespace zkemu {
namespace {

constexpr const char* kName = "system-info-sink";

class SystemInfoSinkService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status"}, kName);
    status_ = StatusOr(s, "status", EFI_SUCCESS);
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    active_ = this;
    table_.SetInfoString = SetInfoString;
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gSystemInfoSinkProtocolGuid, &table_);
  }
  ~SystemInfoSinkService() override {
    if (active_ == this) {
      active_ = nullptr;
    }
  }

 private:
  static EFI_STATUS EFIAPI SetInfoString(UINT32 item, const CHAR16* text) {
    SystemInfoSinkService* self = active_;
    if (self == nullptr || text == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    RecordCall(*self->machine_, kName, "SetInfoString", {{"item", std::to_string(item)}, {"text", Ucs2Text(text)}},
               StatusText(self->status_));
    if (self->status_ == EFI_SUCCESS) {
      self->Show(item, text);
    }
    return self->status_;
  }

  void Show(UINT32 item, const CHAR16* text) {
    EFI_BOOT_SERVICES* bs = machine_->SystemTable()->BootServices;
    void* lookup = nullptr;
    void* strings = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&gInfoItemLookupProtocolGuid, nullptr, &lookup)) ||
        EFI_ERROR(bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &strings))) {
      return;
    }
    EFI_HII_HANDLE handle = nullptr;
    EFI_STRING_ID id = 0;
    if (EFI_ERROR(static_cast<InfoItemLookupProtocol*>(lookup)->LookupInfoItem(item, &handle, &id))) {
      return;
    }
    auto* hii = static_cast<EFI_HII_STRING_PROTOCOL*>(strings);
    UINTN size = 0;
    if (hii->GetLanguages(hii, handle, nullptr, &size) != EFI_BUFFER_TOO_SMALL) {
      return;
    }
    std::string languages(size, '\0');
    if (EFI_ERROR(hii->GetLanguages(hii, handle, languages.data(), &size))) {
      return;
    }
    languages.resize(languages.find('\0') == std::string::npos ? languages.size() : languages.find('\0'));
    size_t at = 0;
    while (at <= languages.size()) {
      const size_t end = std::min(languages.find(';', at), languages.size());
      const std::string language = languages.substr(at, end - at);
      if (!language.empty() && language.rfind("x-UEFI", 0) != 0) {
        hii->SetString(hii, handle, id, language.c_str(), text, nullptr);
      }
      at = end + 1;
    }
  }

  static inline SystemInfoSinkService* active_ = nullptr;
  Machine* machine_ = nullptr;
  SystemInfoSinkProtocol table_{};
  EFI_STATUS status_ = EFI_SUCCESS;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("system-info-sink", SystemInfoSinkService);

}  // namespace zkemu
