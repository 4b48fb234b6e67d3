// Boots the recovery user-interface probe (tests/probes) on an emulated machine and calls the
// driver's UI operations through it; everything they do shows in the trace.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/core/Settings.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "recovery/ui/StringSets.h"
#include "emulator/probes/RecoveryUiProbe.h"

namespace zk::recovery::testing {

class UiProbeFixture : public zkemu::testing::BootFixture {
 protected:
  // Boots the probe alone; it registers RecoveryUiStrings at its start.
  RecoveryUiProbeProtocol& Start() {
    plan.drivers = {"RecoveryUiProbe"};
    plan.signalReadyToBoot = false;
    Boot();
    void* interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gRecoveryUiProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    probe_ = static_cast<RecoveryUiProbeProtocol*>(interface);
    return *probe_;
  }
  RecoveryUiProbeProtocol& Probe() { return *probe_; }

  void SetPlatformLang(const std::string& tag) {
    std::vector<uint8_t> data(tag.begin(), tag.end());
    data.push_back(0);
    SetVariable(u"PlatformLang", gEfiGlobalVariableGuid,
                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
  }

  // A pool string the driver handed back, as UTF-8, freed; "<null>" for nullptr.
  std::string Take(CHAR16* text) {
    if (text == nullptr) {
      return "<null>";
    }
    const std::string out = zkemu::Ucs2ToUtf8(std::u16string(text));
    EXPECT_EQ(BS()->FreePool(text), EFI_SUCCESS);
    return out;
  }
  std::string RecoveryString(EFI_STRING_ID id) { return Take(Probe().GetRecoveryString(id)); }
  std::string PackageString(const EFI_GUID& guid, EFI_STRING_ID id) {
    return Take(Probe().GetPackageString(&guid, id));
  }

  std::vector<zkemu::TraceEvent> Dialogs() const { return Events(zkemu::TraceKind::Dialog); }
  const std::string& Field(const zkemu::TraceEvent& e, const std::string& name) {
    static const std::string none = "<absent>";
    auto it = e.fields.find(name);
    return it == e.fields.end() ? none : it->second;
  }

 private:
  RecoveryUiProbeProtocol* probe_ = nullptr;
};

}  // namespace zk::recovery::testing
