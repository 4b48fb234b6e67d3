// Lookups in the system configuration table.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk {

// The table registered under guid, or EFI_NOT_FOUND.
EFI_STATUS GetConfigurationTable(const EFI_GUID& guid, void** table);

}  // namespace zk
