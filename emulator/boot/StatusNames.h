// Status values by name in scenario settings ("status: EFI_ABORTED"), or as numbers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <string>

#include "emulator/scenario/ScenarioError.h"
#include "emulator/scenario/Settings.h"
#include "platform/uefi/Status.h"

namespace zkemu {

struct StatusName {
  const char* name;
  EFI_STATUS status;
};
inline constexpr StatusName kStatuses[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_TIMEOUT", EFI_TIMEOUT},
    {"EFI_ABORTED", EFI_ABORTED},
    {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
};

// Names must match a kStatuses entry exactly, case included; other text is taken as a number only
// if it starts with a digit. So EFI_ABORTED comes from the table, 0x15 goes to ReadUint, and
// efi_aborted or -1 ends in FailAt, as does a node that is not a scalar. Control must not come
// back from FailAt, since no return follows it.
inline EFI_STATUS ReadStatus(const YAML::Node& node) {
  if (node.IsScalar()) {
    std::string text = node.Scalar();
    for (const StatusName& s : kStatuses) {
      if (text == s.name) {
        return s.status;
      }
    }
    if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) != 0)) {
      return ReadUint(node);
    }
  }
  FailAt(node, "expected a status name (EFI_SUCCESS, EFI_ABORTED, ...) or a number");
}

}  // namespace zkemu
