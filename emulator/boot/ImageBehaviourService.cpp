// Scenario service "images": host behaviour for images the drivers start (the recovery agent,
// a diagnostics application), since the host cannot run PE code.
//
//   services:
//     images:
//       - path: '\efi\boot\bootx64.efi'   # matched case-insensitively; or digest: 0x... (FNV-1a)
//         status: EFI_SUCCESS             # what the image returns (a name or a number)
//         run-ms: 2000                    # virtual time the image takes
//         reset: cold                     # optional: the image resets instead of returning
//
// Each start is recorded (kind "image", source "images") with the size of the load options the
// image received; their content is not recorded, since it may carry a request token.
#include <string>
#include <vector>

#include "emulator/vendor/VendorSupport.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

struct Entry {
  ImageMatch match;
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t runMs = 0;
  std::optional<EFI_RESET_TYPE> reset;
};

class ImageBehaviourService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    if (!settings || settings.IsNull()) {
      return;
    }
    RequireSequence(settings, "images");
    for (const YAML::Node& item : settings) {
      CheckKeys(item, {"path", "digest", "status", "run-ms", "reset"}, "image");
      Entry e;
      if (item["path"]) {
        e.match.filePath = ReadString(item["path"]);
      }
      if (item["digest"]) {
        e.match.digest = ReadUint(item["digest"]);
      }
      if (e.match.filePath.empty() && !e.match.digest) {
        FailAt(item, "an image needs a path or a digest");
      }
      if (item["status"]) {
        e.status = ReadStatus(item["status"]);
      }
      e.runMs = UintOr(item, "run-ms", 0, 24ull * 3600 * 1000);
      if (item["reset"]) {
        std::string kind = ReadString(item["reset"]);
        if (kind == "cold") {
          e.reset = EfiResetCold;
        } else if (kind == "warm") {
          e.reset = EfiResetWarm;
        } else if (kind == "shutdown") {
          e.reset = EfiResetShutdown;
        } else {
          FailAt(item["reset"], "reset is cold, warm or shutdown");
        }
      }
      entries_.push_back(e);
    }
  }

  void Install(Machine& machine) override {
    // Behaviours belong to the machine for all its boots: registered once.
    if (registeredWith_ == &machine) {
      return;
    }
    registeredWith_ = &machine;
    for (const Entry& e : entries_) {
      machine.RegisterImageBehaviour(e.match, [e](ImageContext& image) -> EFI_STATUS {
        const std::string size = std::to_string(image.loadedImage->LoadOptionsSize);
        image.machine->trace().Record(
            {.kind = TraceKind::Image,
             .source = "images",
             .summary = "image " + image.filePath + " runs with " + size + " bytes of load options",
             .fields = {{"path", image.filePath}, {"load-options-size", size}}});
        if (e.runMs != 0) {
          image.systemTable->BootServices->Stall(e.runMs * 1000);
        }
        if (e.reset) {
          image.systemTable->RuntimeServices->ResetSystem(*e.reset, e.status, 0, nullptr);
        }
        return e.status;
      });
    }
  }

 private:
  std::vector<Entry> entries_;
  Machine* registeredWith_ = nullptr;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("images", ImageBehaviourService);

}  // namespace zkemu
