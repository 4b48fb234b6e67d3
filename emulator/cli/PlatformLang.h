// The language a command's --lang option gives the machine: PlatformLang, as the user's choice
// in setup would store it.
#pragma once

#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"

namespace zkemu {

inline void SetPlatformLang(EmulatedMachine& machine, const std::string& lang) {
  std::vector<uint8_t> data(lang.begin(), lang.end());
  data.push_back(0);
  machine.variables().Put({u"PlatformLang", gEfiGlobalVariableGuid,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           data});
}

}  // namespace zkemu
