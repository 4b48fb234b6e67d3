/*
 * Starts a boot by hand: storage services are installed in a fixed order, then driver dispatch is
 * marked and the library globals are set. The destructor ends the services in reverse order.
 */
#include "emulator/boot/StorageMachine.h"

#include <yaml-cpp/yaml.h>

#include "platform/lib/Globals.h"

namespace zkemu {

StorageMachine::StorageMachine() {
  machine_.BeginBoot();
  for (const char* name : {"regex", "ram-disk", "partition", "fat"}) {
    // at throws when the registry lacks the name, so construction fails rather than going on
    // without it.
    std::unique_ptr<Service> part = ServiceRegistry().at(name)();
    part->Configure(YAML::Node());
    part->Install(machine_);
    parts_.push_back(std::move(part));
  }
  machine_.MarkDriverDispatch();
  zk::InitializeDriverGlobals(machine_.FirmwareImageHandle(), machine_.SystemTable());
}

StorageMachine::~StorageMachine() {
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    (*it)->EndBoot(machine_);
  }
}

}  // namespace zkemu
