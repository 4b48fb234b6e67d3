// Image entry point of RecoveryAgentDxe.
#include "platform/lib/Globals.h"
#include "recovery/core/RecoveryStart.h"

// Sets up the driver globals before the recovery driver starts; the status of that start becomes
// the result of the image.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  return zk::recovery::StartRecoveryDriver();
}
