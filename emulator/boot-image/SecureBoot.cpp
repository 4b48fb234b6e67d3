// Secure Boot state: the SecureBoot and SetupMode variables, and the image verification
// LoadImage asks before it loads an image. A refused image is loaded all the same and LoadImage
// returns its handle with EFI_SECURITY_VIOLATION, as firmware does (StartImage then refuses it);
// an image denied outright gets EFI_ACCESS_DENIED and no handle. With Secure Boot off nothing is
// refused.
//
//   services:
//     secure-boot:
//       enabled: true
//       refuse:                            # images that do not authenticate
//         - {path: '\efi\boot\bootx64.efi'}   # by file path (case-insensitive) or digest: 0x...
//         - {digest: 0x1234, deny: true}      # deny: EFI_ACCESS_DENIED instead
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/Machine.h"

namespace zkemu {
namespace {

struct Refusal {
  std::string path;
  std::optional<uint64_t> digest;
  bool deny = false;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class SecureBootService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    CheckKeys(settings, {"enabled", "refuse"}, "secure-boot");
    if (!settings || settings.IsNull()) {
      return;
    }
    enabled_ = BoolOr(settings, "enabled", true);
    if (const YAML::Node list = settings["refuse"]) {
      RequireSequence(list, "secure-boot.refuse");
      for (const YAML::Node& r : list) {
        CheckKeys(r, {"path", "digest", "deny"}, "a refused image");
        Refusal refusal;
        refusal.path = Lower(StringOr(r, "path", ""));
        if (r["digest"]) {
          refusal.digest = ReadUint(r["digest"]);
        }
        if (refusal.path.empty() && !refusal.digest) {
          FailAt(r, "a refused image needs a path or a digest");
        }
        refusal.deny = BoolOr(r, "deny", false);
        refusals_.push_back(refusal);
      }
    }
  }

  void Install(Machine& machine) override {
    const uint8_t on = enabled_ ? 1 : 0;
    const uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    machine.variables().Put({u"SecureBoot", gEfiGlobalVariableGuid, attributes, {on}});
    machine.variables().Put({u"SetupMode", gEfiGlobalVariableGuid, attributes, {0}});
    machine.SetImageVerifier([this](const std::string& path, uint64_t digest) -> EFI_STATUS {
      if (!enabled_) {
        return EFI_SUCCESS;
      }
      for (const Refusal& r : refusals_) {
        if ((!r.path.empty() && r.path == Lower(path)) || (r.digest && *r.digest == digest)) {
          return r.deny ? EFI_ACCESS_DENIED : EFI_SECURITY_VIOLATION;
        }
      }
      return EFI_SUCCESS;
    });
  }

  void EndBoot(Machine& machine) override { machine.SetImageVerifier(nullptr); }

 private:
  bool enabled_ = true;
  std::vector<Refusal> refusals_;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("secure-boot", SecureBootService);

}  // namespace zkemu
