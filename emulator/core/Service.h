// Emulated services: the stand-ins and platform parts a scenario puts into a machine.
//
// Each service is a C++ object; its UEFI table holds EFIAPI trampolines that recover the object
// with ServiceFrom<T>() and call a member. A service is present only when the scenario names it
// (under "services:"), so "service absent" is the default and every missing-service path can be
// reached. Services register themselves by name with ZKEMU_REGISTER_SERVICE.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/uefi/Base.h"

namespace zkemu {

class Machine;

class Service {
 public:
  virtual ~Service() = default;
  // Reads the scenario's settings for this service; errors are reported with
  // ScenarioError (file and line come from the node's mark).
  virtual void Configure(const YAML::Node& settings) { (void)settings; }
  // Installs the service's protocols, tables or devices into a freshly reset machine.
  // Called at the start of every boot, before the drivers are loaded.
  virtual void Install(Machine& machine) = 0;
  // Called when the boot ends (reset or end of the scenario), before the machine discards
  // boot-time state. Persistent state (disks, NV settings) stays in the object.
  virtual void EndBoot(Machine& machine) { (void)machine; }
};

using ServiceFactory = std::function<std::unique_ptr<Service>()>;

// Name -> factory, filled by static registration.
std::map<std::string, ServiceFactory>& ServiceRegistry();

// One tag per service class; the registry keeps the tag of each name's class, so that a service
// found by name is handed out as its class only when it is one (no RTTI in the lookup).
template <typename T>
const void* ServiceClassTag() {
  static const char tag = 0;
  return &tag;
}
std::map<std::string, const void*>& ServiceClasses();

// The service created for registry name `name`, as its class T; null when that name's class is
// another one (or the service is null).
template <typename T>
T* ServiceAs(Service* service, const std::string& name) {
  auto it = ServiceClasses().find(name);
  if (service == nullptr || it == ServiceClasses().end() || it->second != ServiceClassTag<T>()) {
    return nullptr;
  }
  return static_cast<T*>(service);
}

struct ServiceRegistrar {
  ServiceRegistrar(const char* name, ServiceFactory factory, const void* classTag) {
    ServiceRegistry()[name] = std::move(factory);
    ServiceClasses()[name] = classTag;
  }
};

#define ZKEMU_REGISTER_SERVICE(name, Type)                                                         \
  static ::zkemu::ServiceRegistrar zkemuRegistrar_##Type(name, [] { return std::make_unique<Type>(); }, \
                                                         ::zkemu::ServiceClassTag<Type>())

// The interface object of a service begins with a signature and the UEFI table; trampolines
// recover the service from the table pointer they are given (or from a per-service static,
// for tables whose functions take no interface argument).
template <typename Service, typename Table>
struct InterfaceBlock {
  uint64_t signature;
  Table table;
  Service* owner;
};

template <typename Service, typename Table>
Service* ServiceFrom(Table* table, uint64_t signature) {
  using Block = InterfaceBlock<Service, Table>;
  auto* block = reinterpret_cast<Block*>(reinterpret_cast<char*>(table) - offsetof(Block, table));
  if (block->signature != signature) {
    return nullptr;
  }
  return block->owner;
}

}  // namespace zkemu
