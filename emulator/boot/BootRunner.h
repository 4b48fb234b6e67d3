// Runs one emulated boot: fresh boot state, the scenario's services installed, the driver
// modules loaded (each dlopen()ed fresh, so driver-wide state starts from zero) and started in
// order, then End-of-DXE and Ready-to-Boot signalled. A ResetSystem anywhere ends the boot.
//
// The boot state stays alive after RunBoot returns, so a test can still call what the drivers
// installed; it is discarded (and the modules closed) by the next boot or the machine's end.
#pragma once

#include <string>
#include <vector>

#include "emulator/core/BootPlan.h"
#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/Service.h"

namespace zkemu {

BootOutcome RunBoot(EmulatedMachine& machine, const BootPlan& plan, const std::vector<Service*>& services);

// Where the driver modules are: the directory a command chose with UseDriverDirectory, else
// $ZK_BINARY_DIR/drivers, else the build's own directory.
std::string DriverDirectory();
void UseDriverDirectory(const std::string& dir);
// The module path for a plan entry: a path as given, or a name looked up in DriverDirectory().
std::string DriverModulePath(const std::string& entry);
// Both drivers, recovery first, each only if its module exists.
std::vector<std::string> DefaultDrivers();

}  // namespace zkemu
