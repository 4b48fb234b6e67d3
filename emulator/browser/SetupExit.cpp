// setup-exit: the maker's service for leaving setup (SetupExitProtocol), present only when the
// scenario names it:
//
//   setup-exit: {save-changes: true, save-for-restart: true}
//
// SaveChanges stores the form browser's changes through Config Access, as the browser's own
// save does, and answers save-changes (TRUE: restart); SaveChangesForRestart answers
// save-for-restart. Both calls are recorded (kind "call").
#include "emulator/browser/FormBrowser.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/vendor/SetupActionProtocols.h"

namespace zkemu {
namespace {

class SetupExitService;
SetupExitService* gExit = nullptr;

class SetupExitService : public Service {
 public:
  static constexpr const char* kName = "setup-exit";
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"save-changes", "save-for-restart"}, kName);
    saveChanges_ = BoolOr(s, "save-changes", true);
    saveForRestart_ = BoolOr(s, "save-for-restart", true);
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    gExit = this;
    table_.SaveChanges = SaveChangesEntry;
    table_.SaveChangesForRestart = SaveForRestartEntry;
    machine.NameGuid(gSetupExitProtocolGuid, "SetupExitProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gSetupExitProtocolGuid, &table_);
  }

 private:
  static BOOLEAN EFIAPI SaveChangesEntry(SetupExitProtocol* self) {
    if (gExit == nullptr) {
      return FALSE;
    }
    if (self != &gExit->table_) {
      gExit->machine_->Fault(std::string(kName) + ": SaveChanges without its interface pointer");
    }
    FormBrowserService* browser = FormBrowserService::Active();
    const bool saved = browser != nullptr && browser->SaveChanges();
    return gExit->Answer("SaveChanges", gExit->saveChanges_, saved ? "saved" : "no session");
  }
  static BOOLEAN EFIAPI SaveForRestartEntry() {
    return gExit != nullptr && gExit->Answer("SaveChangesForRestart", gExit->saveForRestart_, "");
  }
  BOOLEAN Answer(const char* operation, bool answer, const std::string& browser) {
    std::map<std::string, std::string> fields = {{"result", answer ? "TRUE" : "FALSE"}};
    if (!browser.empty()) {
      fields["browser"] = browser;
    }
    RecordCall(*machine_, kName, operation, std::move(fields), answer ? "TRUE" : "FALSE");
    return answer;
  }

  SetupExitProtocol table_{};
  Machine* machine_ = nullptr;
  bool saveChanges_ = true;
  bool saveForRestart_ = true;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("setup-exit", SetupExitService);

}  // namespace zkemu
