/*
 * Creates services from the registry, boots the machine once with a single driver module and looks
 * up the protocol that module installed. The constructor only notes a name the registry lacks;
 * Start turns it into an error before it boots anything. The services stay running after Start
 * returns, and the destructor ends them.
 */
#include "emulator/boot/ProbeBoot.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "emulator/boot/BootRunner.h"
#include "emulator/platform/BuiltInServices.h"

namespace zkemu {

ProbeBoot::ProbeBoot(const std::vector<std::string>& services) {
  auto add = [this](const std::string& name) {
    auto it = ServiceRegistry().find(name);
    if (it == ServiceRegistry().end()) {
      return false;
    }
    services_.push_back(it->second());
    services_.back()->Configure(YAML::Node(YAML::NodeType::Map));
    return true;
  };
  // add does not look for duplicates, so a built-in name passed again in services gives a second
  // instance.
  for (const BuiltInService& builtIn : BuiltInServices()) {
    add(builtIn.service);  // one this build leaves out is simply absent
  }
  for (const std::string& name : services) {
    if (!add(name)) {
      unknownService_ = name;
    }
  }
}

ProbeBoot::~ProbeBoot() {
  // Reverse of the order they were added, so a service ends before the ones set up ahead of it.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    (*it)->EndBoot(machine_);
  }
}

std::string ProbeBoot::MissingModule(const std::string& module) {
  const std::string path = DriverModulePath(module);
  return std::filesystem::exists(path) ? std::string() : path + " is missing (it is built with the emulator)";
}

void* ProbeBoot::Start(const std::string& module, const EFI_GUID& protocol, std::string* error) {
  if (!unknownService_.empty()) {
    *error = "the emulator has no service named " + unknownService_;
    return nullptr;
  }
  if (std::string missing = MissingModule(module); !missing.empty()) {
    *error = missing;
    return nullptr;
  }
  std::vector<Service*> services;
  for (const auto& s : services_) {
    services.push_back(s.get());
  }
  BootPlan plan;
  plan.drivers = {DriverModulePath(module)};
  plan.signalReadyToBoot = false;
  plan.endServices = false;  // The probe's protocol is used on this boot; the destructor ends them.
  const BootOutcome outcome = RunBoot(machine_, plan, services);
  void* interface = nullptr;
  // The plan holds one driver, so the front entry is its status; the lookup runs only if that
  // entry is no error.
  if (outcome.entryStatus.empty() || EFI_ERROR(outcome.entryStatus.front().second) ||
      EFI_ERROR(machine_.SystemTable()->BootServices->LocateProtocol(&protocol, nullptr, &interface))) {
    *error = module + " did not start";
    return nullptr;
  }
  return interface;
}

}  // namespace zkemu
