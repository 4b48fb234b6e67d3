/*
 * Holds the firmware table pointers and fills them from the entry-point arguments; systemTable
 * must be non-null, because both service tables are read through it.
 */
#include "platform/lib/Globals.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;

namespace zk {

void InitializeDriverGlobals(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  gImageHandle = imageHandle;
  gST = systemTable;
  gBS = systemTable->BootServices;
  gRT = systemTable->RuntimeServices;
}

}  // namespace zk
