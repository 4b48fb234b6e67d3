// GoogleTest fixture for tests that boot the drivers (or drive the platform directly) on an
// emulated machine and assert on what came out: trace events, screens, resets, status codes,
// variables, pool balance, calls made to each vendor service.
//
// The machine starts with its standard parts (CPU, CMOS, timers, tables, console, HII...), as
// a real one would; a test removes a built-in service with RemoveService, adds vendor services by registry
// name with YAML settings or as objects, then boots. Any platform fault fails the test unless
// the test said it expects it (ExpectFault, matched by substring).
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator/boot/BootRunner.h"
#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/Service.h"
#include "emulator/platform/Cmos.h"
#include "emulator/platform/Console.h"
#include "emulator/platform/BuiltInServices.h"

namespace zkemu::testing {

class BootFixture : public ::testing::Test {
 public:
  BootFixture() {
    for (const BuiltInService& builtIn : BuiltInServices()) {
      if (ServiceRegistry().count(builtIn.service) != 0) {
        AddService(builtIn.service);
      }
    }
  }

  void TearDown() override { CheckFaults(); }

  // ---- The machine ----
  EFI_SYSTEM_TABLE* ST() { return machine.SystemTable(); }
  EFI_BOOT_SERVICES* BS() { return machine.SystemTable()->BootServices; }
  EFI_RUNTIME_SERVICES* RT() { return machine.SystemTable()->RuntimeServices; }

  // A registry service configured from YAML text ("{}" for defaults). Replaces a service of the
  // same name.
  Service& AddService(const std::string& name, const std::string& yaml = "{}") {
    auto it = ServiceRegistry().find(name);
    if (it == ServiceRegistry().end()) {
      ADD_FAILURE() << "no service named " << name << " is registered";
      throw std::runtime_error("unknown service " + name);
    }
    std::unique_ptr<Service> service = it->second();
    service->Configure(YAML::Load(yaml));
    return Put(name, std::move(service), ServiceClasses().at(name));
  }
  template <typename T>
  T& AddService(const std::string& name, std::unique_ptr<T> service) {
    return static_cast<T&>(Put(name, std::move(service), ServiceClassTag<T>()));
  }
  void RemoveService(const std::string& name) {
    std::erase_if(services_, [&](const Entry& e) { return e.name == name; });
  }
  // The service of that name as its class T (any service as Service); null when absent or of
  // another class.
  template <typename T>
  T* FindService(const std::string& name) {
    for (Entry& e : services_) {
      if (e.name != name) {
        continue;
      }
      if constexpr (std::is_same_v<T, Service>) {
        return e.service.get();
      } else {
        return e.classTag == ServiceClassTag<T>() ? static_cast<T*>(e.service.get()) : nullptr;
      }
    }
    return nullptr;
  }

  void SetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, std::vector<uint8_t> data) {
    machine.variables().Put({name, guid, attributes, std::move(data)});
  }
  std::optional<StoredVariable> Variable(const std::u16string& name, const EFI_GUID& guid) const {
    return const_cast<EmulatedMachine&>(machine).variables().Find(name, guid);
  }

  void SetCmos(uint8_t index, uint8_t value) { Cmos().SetByte(index, value); }
  uint8_t CmosByte(uint8_t index) { return Cmos().Byte(index); }

  // ---- Booting ----
  // One boot with the plan (default: both drivers). The boot state stays alive afterwards, so
  // the test can still call what the drivers installed.
  const BootOutcome& Boot() {
    std::vector<Service*> list;
    for (Entry& e : services_) {
      list.push_back(e.service.get());
    }
    outcomes.push_back(RunBoot(machine, plan, list));
    return outcomes.back();
  }
  // Ends the services of the last boot, for a plan that left them running (endServices false).
  void EndServices() {
    for (Entry& e : services_) {
      e.service->EndBoot(machine);
    }
  }
  // Boots again after every reset, as a machine does, up to maxBoots boots.
  const std::vector<BootOutcome>& BootUntilSettled(uint32_t maxBoots = 4) {
    for (uint32_t i = 0; i < maxBoots; ++i) {
      if (!Boot().Reset()) {
        break;
      }
    }
    return outcomes;
  }

  // ---- What came out ----
  std::vector<TraceEvent> Events(zkemu::TraceKind kind, uint32_t boot = 0) const {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : const_cast<EmulatedMachine&>(machine).trace().Events()) {
      if (e.kind == kind && (boot == 0 || e.boot == boot)) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Calls made to a vendor service (trace kind "call" recorded with the service's name).
  std::vector<TraceEvent> Calls(const std::string& service) const {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : Events(zkemu::TraceKind::Call)) {
      if (e.source == service) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::vector<TraceEvent> StatusCodes() const { return Events(zkemu::TraceKind::StatusCode); }
  // Summaries of what the host recovery agent noted of one kind ("start", "file", "load-options"...).
  std::vector<std::string> AgentNotes(const std::string& what) const {
    std::vector<std::string> out;
    for (const TraceEvent& e : Events(zkemu::TraceKind::Agent)) {
      auto it = e.fields.find("what");
      if (it != e.fields.end() && it->second == what) {
        out.push_back(e.summary);
      }
    }
    return out;
  }
  std::vector<TraceEvent> Resets() const { return Events(zkemu::TraceKind::Reset); }
  bool TraceHas(zkemu::TraceKind kind, const std::string& summaryPart) const {
    for (const TraceEvent& e : Events(kind)) {
      if (e.summary.find(summaryPart) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Everything written to the console, in order.
  std::string ConsoleText() const {
    std::string out;
    for (const TraceEvent& e : Events(zkemu::TraceKind::Console)) {
      auto it = e.fields.find("text");
      if (it != e.fields.end()) {
        out += it->second;
      }
    }
    return out;
  }
  // The text screen as it stands (empty when the console service was removed).
  std::vector<std::string> Screen() {
    auto* console = FindService<ConsoleOutService>("console-out");
    return console ? console->ScreenLines() : std::vector<std::string>{};
  }
  int64_t PoolBalance() const { return machine.PoolBalance(); }
  // Net pool a piece of work leaves behind.
  int64_t PoolDelta(const std::function<void()>& work) {
    int64_t before = machine.PoolBalance();
    work();
    return machine.PoolBalance() - before;
  }

  // ---- Faults ----
  void ExpectFault(const std::string& substring) { expectedFaults_.push_back({substring, false}); }
  // Faults so far, and forget them (for a test that checks them itself).
  std::vector<std::string> TakeFaults() {
    std::vector<std::string> out(machine.Faults().begin() + static_cast<std::ptrdiff_t>(faultsSeen_),
                                 machine.Faults().end());
    faultsSeen_ = machine.Faults().size();
    return out;
  }

  EmulatedMachine machine;
  BootPlan plan;
  std::vector<BootOutcome> outcomes;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Service> service;
    const void* classTag;
  };
  struct Expected {
    std::string substring;
    bool seen;
  };

  Service& Put(const std::string& name, std::unique_ptr<Service> service, const void* classTag) {
    RemoveService(name);
    services_.push_back({name, std::move(service), classTag});
    return *services_.back().service;
  }
  CmosService& Cmos() {
    auto* cmos = FindService<CmosService>("cmos");
    if (cmos == nullptr) {
      cmos = &AddService<CmosService>("cmos", std::make_unique<CmosService>());
    }
    return *cmos;
  }
  void CheckFaults() {
    for (size_t i = faultsSeen_; i < machine.Faults().size(); ++i) {
      const std::string& fault = machine.Faults()[i];
      bool expected = false;
      for (Expected& e : expectedFaults_) {
        if (fault.find(e.substring) != std::string::npos) {
          e.seen = true;
          expected = true;
        }
      }
      if (!expected) {
        ADD_FAILURE() << "platform fault: " << fault;
      }
    }
    for (const Expected& e : expectedFaults_) {
      if (!e.seen) {
        ADD_FAILURE() << "expected a platform fault containing \"" << e.substring << "\", none happened";
      }
    }
  }

  // Declared after the machine: services go first, the machine (and the driver modules) last.
  std::vector<Entry> services_;
  std::vector<Expected> expectedFaults_;
  size_t faultsSeen_ = 0;
};

}  // namespace zkemu::testing
