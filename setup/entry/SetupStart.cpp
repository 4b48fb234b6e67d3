#include "setup/entry/SetupStart.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/entry/FlagVariables.h"
#include "setup/entry/FormSetRegistration.h"
#include "setup/entry/LookupProtocols.h"
#include "setup/entry/PlatformSupport.h"
#include "setup/entry/SetupDriver.h"
#include "setup/sysinfo/SystemInfoFill.h"

namespace zk::setup {
namespace {

// The System Information fill runs at the provider's installation; a provider installed
// before this registration is not announced to it.
void ArmSystemInfoFill() {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FillSystemInformation, gSetup.records, &event))) {
    return;
  }
  void* registration = nullptr;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&gSystemInfoReadyProtocolGuid, event, &registration))) {
    gBS->CloseEvent(event);
  }
}

}  // namespace

EFI_STATUS StartSetupDriver() {
  gSetup.records = static_cast<SetupPrivateRecord*>(AllocateZeroPool(kFormSetCount * sizeof(SetupPrivateRecord)));
  if (gSetup.records == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  bool installed = false;
  const EFI_STATUS registration = RegisterFormSets(gSetup.records, &installed);

  // Whatever became of the form sets, the strings, the lookups and the flags are set up.
  RegisterStringsPackageList();
  const EFI_STATUS lookups = InstallLookupProtocols();
  installed = installed || gSetup.stringsHandle != nullptr || !EFI_ERROR(lookups);
  WritePlatformSupport();
  WriteMemoryFlags();
  CreateDisplayFlags();

  if (EFI_ERROR(registration)) {
    // The later form sets are missing; the events stay unarmed, as nothing would show them.
    return installed ? EFI_SUCCESS : registration;
  }
  ArmSystemInfoFill();
  EFI_EVENT endOfDxe = nullptr;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RefreshPlatformSupport, nullptr, &gEfiEndOfDxeEventGroupGuid,
                     &endOfDxe);
  return EFI_SUCCESS;
}

}  // namespace zk::setup
