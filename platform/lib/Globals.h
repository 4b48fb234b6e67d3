// The tables a driver receives at its entry point, kept for the rest of the boot.
//
// These are driver-wide values: each loaded driver image has its own copy, zero until the entry
// point runs (constant-initialised, since a firmware image runs no global constructors).
#pragma once

#include "platform/uefi/SystemTable.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

namespace zk {

// Records the entry-point arguments; every driver entry calls it first.
void InitializeDriverGlobals(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

}  // namespace zk
