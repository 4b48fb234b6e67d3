#include "recovery/core/RecoveryLibrary.h"

#include "platform/lib/ConfigTable.h"
#include "platform/lib/Core.h"
#include "platform/lib/Globals.h"
#include "platform/lib/HobLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/PcdLib.h"
#include "platform/uefi/pi/DxeServices.h"
#include "platform/uefi/pi/Hob.h"
#include "platform/uefi/protocol/Smbios.h"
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
    // The handler's own open event; once found, the notification has no more work.
    static_cast<void>(gBS->CloseEvent(event));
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
    static_cast<void>(gBS->CloseEvent(gCompanionEvent));  // never armed, so nothing can be pending
    gCompanionEvent = nullptr;
  }
}

}  // namespace

RecoveryServices gRecoveryServices = {};

UINT64 TimeBaseFromHob() {
  const ByteSpan data = FindGuidHobData(gZkTimeBaseHobGuid);
  return data.Size() >= sizeof(UINT64) ? ReadLe64(data.Data()) : 0;
}

EFI_STATUS PublishRecoveryEnabled(UINT8 enabled) {
  // A platform without the entry (OVMF, for one) keeps the flag nowhere.
  return SetPcdBool(gZkRecoveryPcdTokenSpaceGuid, ZK_PCD_RECOVERY_ENABLED, enabled != 0);
}

void InitializeRecoveryLibrary() {
  gRecoveryServices.HiiString = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  gRecoveryServices.HiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  gRecoveryServices.HiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  gRecoveryServices.HiiFont = Locate<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  gRecoveryServices.HiiImage = Locate<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
  LocateCompanion();
  gRecoveryServices.Smbios = Locate<void>(gEfiSmbiosProtocolGuid);
  EstablishTimeBase();
  GetConfigurationTable(gEfiDxeServicesTableGuid, &gRecoveryServices.DxeServices);
  ZeroMem(gRequestToken, sizeof(gRequestToken));
  ZeroMem(gLoadOptionReplacement, sizeof(gLoadOptionReplacement));
  gRecoveryServices.Crypto = Locate<RecoveryCryptoProtocol>(gRecoveryCryptoProtocolGuid);
}

}  // namespace zk::recovery
