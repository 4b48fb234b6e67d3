// The shared routines of both drivers, run on an emulated machine in the common probe module
// (tests/probes/CommonProbe.h), loaded afresh at every boot so no driver state outlives one.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/boot/BootRunner.h"
#include "emulator/core/Service.h"
#include "emulator/machine/EmulatedMachine.h"
#include "tests/probes/CommonProbe.h"

namespace zk::testing {

class MachineFixture : public ::testing::Test {
 protected:
  // Creates the parts (registry name -> YAML settings), in place of any earlier ones, and
  // starts a boot with them installed.
  void Start(const std::vector<std::pair<std::string, std::string>>& parts) {
    EndServices();
    services_.clear();
    names_.clear();
    for (const auto& [name, yaml] : parts) {
      auto it = zkemu::ServiceRegistry().find(name);
      ASSERT_NE(it, zkemu::ServiceRegistry().end()) << name;
      services_.push_back(it->second());
      names_.push_back(name);
      services_.back()->Configure(YAML::Load(yaml));
    }
    NewBoot();
  }

  // What a reset does: fresh boot state, the same parts (their persistent state kept), and the
  // probe loaded again.
  void NewBoot() {
    EndServices();
    machine.io().Clear();
    zkemu::BootPlan plan;
    plan.drivers = {zkemu::DriverModulePath("CommonProbe")};
    plan.signalEndOfDxe = false;
    plan.signalReadyToBoot = false;
    plan.endServices = false;  // The probe's calls run on this boot.
    std::vector<zkemu::Service*> services;
    for (auto& s : services_)
      services.push_back(s.get());
    zkemu::RunBoot(machine, plan, services);
    void* interface = nullptr;
    ASSERT_EQ(machine.SystemTable()->BootServices->LocateProtocol(&gCommonProbeProtocolGuid, nullptr, &interface),
              EFI_SUCCESS);
    probe_ = static_cast<CommonProbeProtocol*>(interface);
  }

  void TearDown() override {
    EndServices();
    EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
  }

  template <typename T>
  T* Part(size_t index) {
    return zkemu::ServiceAs<T>(services_.at(index).get(), names_.at(index));
  }

  // The common routines of the copy this boot loaded.
  CommonProbeProtocol& Probe() { return *probe_; }

  zkemu::EmulatedMachine machine;

 private:
  void EndServices() {
    for (auto& s : services_)
      s->EndBoot(machine);
  }

  std::vector<std::unique_ptr<zkemu::Service>> services_;
  std::vector<std::string> names_;
  CommonProbeProtocol* probe_ = nullptr;
};

}  // namespace zk::testing
