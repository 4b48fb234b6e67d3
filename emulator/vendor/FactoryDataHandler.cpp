// factory-data-handler: the SMM handler that validates and writes the factory data, reached
// through EFI_SMM_COMMUNICATION_PROTOCOL with a FactoryDataRequest. Kind 0 accepts a feature
// byte of two-character codes (letters and digits, at most 250 characters); kind 1 stores it as
// FactoryConfig (500 bytes), kind 2 a build id as BuildId (112 bytes), zero-padded (a text that fills the field has no
// terminator), under the
// factory variable GUID. The text must lie in the SMM communication region.
//
//   services:
//     factory-data-handler:
//       status: EFI_ACCESS_DENIED        answer every request with this instead (nothing written)
//       after-factory-config:            variables the platform changes with FactoryConfig
//         TpmOptions: "01 00 00 00"      (vendor variable GUID)
//
// Every request is recorded (kind "call").
#include <map>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/SmmCommunication.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

constexpr const char* kName = "factory-data-handler";
constexpr size_t kFactoryConfigSize = 500;
constexpr size_t kBuildIdSize = 112;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool IsCodeCharacter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

class FactoryDataHandlerService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "after-factory-config"}, kName);
    if (s && s["status"]) {
      status_ = ReadStatus(s["status"]);
    }
    if (s && s["after-factory-config"]) {
      for (const auto& entry : s["after-factory-config"]) {
        const std::string name = entry.first.as<std::string>();
        after_.emplace_back(std::u16string(name.begin(), name.end()), ReadHex(entry.second));
      }
    }
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    SmmCommunication::Attach(machine, gFactoryDataHandlerGuid,
                             [this](uint8_t* message, size_t length) { Handle(message, length); });
  }

 private:
  void Handle(uint8_t* message, size_t length) {
    if (length < sizeof(FactoryDataRequest)) {
      machine_->Fault(std::string(kName) + ": request of " + std::to_string(length) + " bytes");
      return;
    }
    auto* request = reinterpret_cast<FactoryDataRequest*>(message);
    std::u16string text;
    if (!ReadText(request->Data, &text)) {
      machine_->Fault(std::string(kName) + ": the text of a request lies outside the communication region");
      request->Status = EFI_INVALID_PARAMETER;
      return;
    }
    const EFI_STATUS status = status_ ? *status_ : Serve(request->Kind, text);
    request->Status = status;
    RecordCall(*machine_, kName, request->Kind == 0 ? "Validate" : request->Kind == 1 ? "WriteFactoryConfig" : "WriteBuildId",
               {{"kind", std::to_string(request->Kind)}, {"text", Ucs2Text(reinterpret_cast<const CHAR16*>(text.c_str()))}},
               StatusText(status));
  }

  EFI_STATUS Serve(uint8_t kind, const std::u16string& text) {
    switch (kind) {
      case FACTORY_DATA_VALIDATE_FEATURE:
        if (text.size() % 2 != 0 || text.size() > kFactoryConfigSize / 2) {
          return EFI_INVALID_PARAMETER;
        }
        for (char16_t c : text) {
          if (!IsCodeCharacter(c)) {
            return EFI_INVALID_PARAMETER;
          }
        }
        return EFI_SUCCESS;
      case FACTORY_DATA_WRITE_FACTORY_CONFIG: {
        const EFI_STATUS status = Store(u"FactoryConfig", text, kFactoryConfigSize);
        if (status == EFI_SUCCESS) {
          for (const auto& [name, data] : after_) {
            auto old = machine_->variables().Find(name, gZkVendorVariableGuid);
            machine_->variables().Put({name, gZkVendorVariableGuid, old ? old->attributes : kNvBsRt, data});
          }
        }
        return status;
      }
      case FACTORY_DATA_WRITE_BUILD_ID: return Store(u"BuildId", text, kBuildIdSize);
      default: return EFI_UNSUPPORTED;
    }
  }

  EFI_STATUS Store(const std::u16string& name, const std::u16string& text, size_t size) {
    if (text.size() * 2 > size) {  // a field filled to its end keeps no terminator
      return EFI_BAD_BUFFER_SIZE;
    }
    std::vector<uint8_t> data(size, 0);
    for (size_t i = 0; i < text.size(); ++i) {
      data[2 * i] = static_cast<uint8_t>(text[i]);
      data[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    auto old = machine_->variables().Find(name, gZkFactoryVariableGuid);
    machine_->variables().Put({name, gZkFactoryVariableGuid, old ? old->attributes : kNvBsRt, std::move(data)});
    return EFI_SUCCESS;
  }

  // The NUL-terminated text at address, every character inside the region.
  bool ReadText(uint64_t address, std::u16string* text) {
    for (size_t i = 0; i <= kFactoryConfigSize / 2; ++i) {
      const uint64_t at = address + 2 * i;
      if (!SmmCommunication::InRegion(*machine_, at, 2)) {
        return false;
      }
      const char16_t c = *reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(at));
      if (c == 0) {
        return true;
      }
      *text += c;
    }
    return true;  // longer than any factory field: refused by its size check
  }

  Machine* machine_ = nullptr;
  std::optional<EFI_STATUS> status_;
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> after_;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("factory-data-handler", FactoryDataHandlerService);

}  // namespace zkemu
