#include "setup/entry/SetupConstructor.h"

#include "platform/lib/Globals.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {
namespace {

// Context of the companion notification: the module's name, for whoever inspects events.
constexpr char kModuleName[] = "SetupFormsDxe";

void WatchForCompanion();

// Each installation of the protocol signals this; while the protocol is still missing, a new
// event is armed the same way. The event is never closed: it is as cheap as it is harmless.
void EFIAPI OnCompanionInstalled(EFI_EVENT, void*) {
  if (EFI_ERROR(gBS->LocateProtocol(&gCompanionProtocolGuid, nullptr, &gSetup.companion))) {
    gSetup.companion = nullptr;
    WatchForCompanion();
  }
}

void WatchForCompanion() {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnCompanionInstalled,
                                 const_cast<char*>(kModuleName), &event))) {
    return;
  }
  void* registration = nullptr;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&gCompanionProtocolGuid, event, &registration))) {
    gBS->CloseEvent(event);
  }
}

template <typename T>
void Locate(const EFI_GUID& guid, T** interface) {
  void* found = nullptr;
  gBS->LocateProtocol(&guid, nullptr, &found);  // a failure leaves null, which every user checks
  *interface = static_cast<T*>(found);
}

}  // namespace

void RunSetupConstructor() {
  Locate(gEfiHiiStringProtocolGuid, &gSetup.hiiString);
  Locate(gEfiHiiDatabaseProtocolGuid, &gSetup.hiiDatabase);
  Locate(gEfiHiiConfigRoutingProtocolGuid, &gSetup.configRouting);
  Locate(gEfiHiiFontProtocolGuid, &gSetup.hiiFont);
  Locate(gEfiHiiImageProtocolGuid, &gSetup.hiiImage);
  if (EFI_ERROR(gBS->LocateProtocol(&gCompanionProtocolGuid, nullptr, &gSetup.companion))) {
    gSetup.companion = nullptr;
    WatchForCompanion();
  }
}

}  // namespace zk::setup
