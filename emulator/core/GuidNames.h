// Names of the standard UEFI and PI GUIDs, for readable traces.
#pragma once

#include <utility>
#include <vector>

#include "platform/uefi/Base.h"

namespace zkemu {

const std::vector<std::pair<EFI_GUID, const char*>>& StandardGuidNames();

}  // namespace zkemu
