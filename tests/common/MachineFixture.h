// The shared routines of both drivers, run on an emulated machine without a driver module:
// the test links them directly and points their globals at the machine's system table.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/Service.h"
#include "platform/lib/Globals.h"

namespace zk::testing {

class MachineFixture : public ::testing::Test {
 protected:
  // Creates the parts (registry name -> YAML settings), in place of any earlier ones, and
  // starts a boot with them installed.
  void Start(const std::vector<std::pair<std::string, std::string>>& parts) {
    for (auto& s : services_)
      s->EndBoot(machine);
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

  // What a reset does: fresh boot state, the same parts (their persistent state kept).
  void NewBoot() {
    for (auto& s : services_)
      s->EndBoot(machine);
    machine.io().Clear();
    machine.BeginBoot();
    for (auto& s : services_)
      s->Install(machine);
    InitializeDriverGlobals(machine.FirmwareImageHandle(), machine.SystemTable());
  }

  void TearDown() override {
    for (auto& s : services_)
      s->EndBoot(machine);
    EXPECT_EQ(machine.Faults(), std::vector<std::string>{});
    InitializeDriverGlobals(nullptr, &detached_);
  }

  template <typename T>
  T* Part(size_t index) {
    return zkemu::ServiceAs<T>(services_.at(index).get(), names_.at(index));
  }

  zkemu::EmulatedMachine machine;

 private:
  std::vector<std::unique_ptr<zkemu::Service>> services_;
  std::vector<std::string> names_;
  EFI_SYSTEM_TABLE detached_{};
};

}  // namespace zk::testing
