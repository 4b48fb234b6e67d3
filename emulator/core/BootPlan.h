// What one emulated boot runs and what came of it. The boot runner (emulator/boot) takes a
// plan, builds a fresh boot on the machine, installs the scenario's services, loads the driver
// modules, runs the phases and returns the outcome; a reset ends the boot wherever it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/SystemTable.h"

namespace zkemu {

enum class BootPhase { DriverDispatch, EndOfDxe, ReadyToBoot, Done };

struct BootPlan {
  // Driver modules in load order (host builds of the .efi drivers); empty = both drivers
  // found in the driver directory, recovery first.
  std::vector<std::string> drivers;
  bool signalEndOfDxe = true;
  bool signalReadyToBoot = true;
  // What the boot manager runs between End-of-DXE and Ready-to-Boot, at TPL_APPLICATION (the
  // setup utility, when the user asked for it); a reset inside it ends the boot.
  std::function<void()> bootManager;
  // False leaves the services running when the runner returns, for a caller that goes on using
  // the boot's drivers (a probe module's protocol) and ends the services itself.
  bool endServices = true;
};

struct BootOutcome {
  uint32_t boot = 0;
  BootPhase reachedPhase = BootPhase::DriverDispatch;
  std::optional<EFI_RESET_TYPE> resetType;  // Set when the boot ended in ResetSystem.
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::vector<std::pair<std::string, EFI_STATUS>> entryStatus;  // Driver name -> entry status.
  int64_t poolBalance = 0;  // Bytes of driver pool still allocated when the boot ended.
  std::vector<std::string> faults;
  // Set when the emulator stopped the boot itself (a hang), with why.
  bool stopped = false;
  std::string endReason;
  // Audit of what drivers still held at the end: not faults in themselves (drivers keep state
  // until the reset), but a leak shows here.
  size_t openEvents = 0;
  std::vector<std::string> openedProtocols;
  bool Reset() const { return resetType.has_value(); }
};

}  // namespace zkemu
