// Image entry point of SetupFormsDxe.
#include "platform/lib/Globals.h"
#include "setup/entry/SetupConstructor.h"
#include "setup/entry/SetupStart.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                    EFI_SYSTEM_TABLE* systemTable) {
  // The constructor already calls gBS, so the globals come first; its protocol pointers in gSetup
  // must be in place before the start routine runs.
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  zk::setup::RunSetupConstructor();
  return zk::setup::StartSetupDriver();
}
