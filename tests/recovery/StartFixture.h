// Booting the recovery driver (or the core test driver) on an emulated machine, and reading
// back what it armed: protocols installed, events created in a group, installation
// notifications registered, calls made to the vendor stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/testing/BootFixture.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/vendor/VendorGuids.h"
#include "tests/probes/RecoveryCoreProbe.h"

namespace zk::recovery::testing {

using Bytes = std::vector<uint8_t>;

// Runs a test's work inside the boot, from an End-of-DXE notification, while the machine's
// devices (CMOS, timers) are live.
class DuringBoot : public zkemu::Service {
 public:
  void Install(zkemu::Machine& machine) override {
    action_ = [this] { work(); };
    zkemu::RunAt(machine, zkemu::InstallTime::EndOfDxe, &action_);
  }
  std::function<void()> work = [] {};

 private:
  std::function<void()> action_;
};

class RecoveryCoreTest : public zkemu::testing::BootFixture {
 public:
  RecoveryCoreTest() { plan.drivers = {"RecoveryAgentDxe"}; }

  // Case tables set machines up through these.
  using BootFixture::AddService;
  using BootFixture::SetCmos;
  using BootFixture::SetVariable;
  using BootFixture::ST;

  static std::string Text(const EFI_GUID& guid) { return zkemu::EmulatedMachine::GuidText(guid); }

  bool Installed(const EFI_GUID& guid) {
    void* interface = nullptr;
    return !EFI_ERROR(BS()->LocateProtocol(&guid, nullptr, &interface));
  }
  // Trace events of a kind whose field equals value, in order.
  std::vector<zkemu::TraceEvent> With(zkemu::TraceKind kind, const std::string& field, const std::string& value) {
    std::vector<zkemu::TraceEvent> out;
    for (const zkemu::TraceEvent& e : Events(kind)) {
      auto it = e.fields.find(field);
      if (it != e.fields.end() && it->second == value) {
        out.push_back(e);
      }
    }
    return out;
  }
  size_t Installs(const EFI_GUID& guid) {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : With(zkemu::TraceKind::Protocol, "guid", Text(guid))) {
      n += e.fields.at("action") == "install";
    }
    return n;
  }
  // Events created in a group (signals of the group are not counted).
  size_t GroupEvents(const EFI_GUID& group) {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : With(zkemu::TraceKind::Event, "group", Text(group))) {
      n += e.fields.at("action") == "create";
    }
    return n;
  }
  size_t Notifications(const EFI_GUID& protocol) {
    return With(zkemu::TraceKind::Notify, "guid", Text(protocol)).size();
  }
  // Calls of one operation of a stand-in.
  std::vector<zkemu::TraceEvent> CallsOf(const std::string& service, const std::string& operation) {
    std::vector<zkemu::TraceEvent> out;
    for (const zkemu::TraceEvent& e : Calls(service)) {
      if (e.fields.count("operation") != 0 && e.fields.at("operation") == operation) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Position of the first event matching in the whole trace, or SIZE_MAX.
  size_t PositionOf(zkemu::TraceKind kind, const std::string& field, const std::string& value) {
    std::vector<zkemu::TraceEvent> found = With(kind, field, value);
    return found.empty() ? SIZE_MAX : found.front().sequence;
  }

  void SetRecoveryVariable(const std::u16string& name, Bytes data) {
    SetVariable(name, gZkRecoveryVariableGuid, 7, std::move(data));
  }

  // Boots the core test driver and runs work with its protocol during the boot.
  const zkemu::BootOutcome& BootProbeAndRun(const std::function<void(RecoveryCoreProbeProtocol*)>& work) {
    plan.drivers = {"RecoveryCoreProbe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    auto& hook = AddService<DuringBoot>("during-boot", std::make_unique<DuringBoot>());
    hook.work = [this, work] {
      void* interface = nullptr;
      ASSERT_EQ(BS()->LocateProtocol(&gRecoveryCoreProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
      work(static_cast<RecoveryCoreProbeProtocol*>(interface));
    };
    return Boot();
  }

  // Boots the core test driver instead of the recovery driver and returns its protocol, for
  // work that needs no device after the boot.
  RecoveryCoreProbeProtocol* BootProbe() {
    plan.drivers = {"RecoveryCoreProbe"};
    plan.signalEndOfDxe = false;
    plan.signalReadyToBoot = false;
    Boot();
    void* interface = nullptr;
    EXPECT_FALSE(EFI_ERROR(BS()->LocateProtocol(&gRecoveryCoreProbeProtocolGuid, nullptr, &interface)));
    return static_cast<RecoveryCoreProbeProtocol*>(interface);
  }
};

}  // namespace zk::recovery::testing
