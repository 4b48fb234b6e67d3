/*
 * Finds a vendor table by a linear search of the system table, so gST must be set first; the first
 * match wins.
 */
#include "platform/lib/ConfigTable.h"

#include "platform/lib/Globals.h"

namespace zk {

EFI_STATUS GetConfigurationTable(const EFI_GUID& guid, void** table) {
  if (table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *table = nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    if (gST->ConfigurationTable[i].VendorGuid == guid) {
      *table = gST->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace zk
