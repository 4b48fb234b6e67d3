#include "emulator/boot/ProbeBoot.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "emulator/boot/BootRunner.h"
#include "emulator/platform/BuiltInServices.h"

namespace zkemu {

ProbeBoot::ProbeBoot() {
  for (const BuiltInService& builtIn : BuiltInServices()) {
    auto it = ServiceRegistry().find(builtIn.service);
    if (it == ServiceRegistry().end()) {
      continue;
    }
    services_.push_back(it->second());
    services_.back()->Configure(YAML::Node(YAML::NodeType::Map));
  }
}

ProbeBoot::~ProbeBoot() {
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    (*it)->EndBoot(machine_);
  }
}

std::string ProbeBoot::MissingModule(const std::string& module) {
  const std::string path = DriverModulePath(module);
  return std::filesystem::exists(path) ? std::string() : path + " is missing (it is built with the emulator)";
}

void* ProbeBoot::Start(const std::string& module, const EFI_GUID& protocol, std::string* error) {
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
  if (outcome.entryStatus.empty() || EFI_ERROR(outcome.entryStatus.front().second) ||
      EFI_ERROR(machine_.SystemTable()->BootServices->LocateProtocol(&protocol, nullptr, &interface))) {
    *error = module + " did not start";
    return nullptr;
  }
  return interface;
}

}  // namespace zkemu
