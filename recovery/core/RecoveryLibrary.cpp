#include "recovery/core/RecoveryLibrary.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/TimeBase.h"

namespace zk::recovery {
namespace {

constexpr const CHAR8 kModuleName[] = "RecoveryAgentDxe";

EFI_EVENT gCompanionEvent = nullptr;

bool IsInstalled(const EFI_GUID& guid) {
  void* interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface));
}

template <typename T>
T* Locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
}

// Nothing in this driver calls the companion; the lookup only has to succeed once. The
// notification stays armed until it does.
void EFIAPI CompanionInstalled(EFI_EVENT event, void* context) {
  (void)context;  // the module name, for whoever inspects the registration
  if (IsInstalled(gCompanionProtocolGuid)) {
    gBS->CloseEvent(event);
    gCompanionEvent = nullptr;
  }
}

void LocateCompanion() {
  if (IsInstalled(gCompanionProtocolGuid)) {
    return;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CompanionInstalled, const_cast<CHAR8*>(kModuleName),
                                 &gCompanionEvent))) {
    gCompanionEvent = nullptr;
    return;
  }
  void* registration = nullptr;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&gCompanionProtocolGuid, gCompanionEvent, &registration))) {
    gBS->CloseEvent(gCompanionEvent);
    gCompanionEvent = nullptr;
  }
}

}  // namespace

RecoveryServices gRecoveryServices = {};

UINT64 TimeBaseFromHob() { return 0; }

EFI_STATUS PublishRecoveryEnabled(UINT8 enabled) {
  (void)enabled;
  return EFI_NOT_FOUND;
}

void InitializeRecoveryLibrary() {
  gRecoveryServices.HiiString = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  gRecoveryServices.HiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  gRecoveryServices.HiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  gRecoveryServices.HiiFont = Locate<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  gRecoveryServices.HiiImage = Locate<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
  LocateCompanion();
  EstablishTimeBase();
  ZeroMem(gRequestToken, sizeof(gRequestToken));
  ZeroMem(gLoadOptionReplacement, sizeof(gLoadOptionReplacement));
  gRecoveryServices.Crypto = Locate<RecoveryCryptoProtocol>(gRecoveryCryptoProtocolGuid);
}

}  // namespace zk::recovery
