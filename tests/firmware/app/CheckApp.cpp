// The test application of the firmware check, run from the shell after the drivers were
// loaded: moves the machine on as the platform would (late services, the request protocol's
// callers, ready-to-boot) and prints what it finds, one "zk-..." line a fact.
#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Pool.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiString.h"
#include "platform/uefi/protocol/RamDisk.h"
#include "platform/uefi/protocol/RegularExpression.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/SetupLookupProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/ui/StringSets.h"
#include "tests/firmware/common/CheckConsole.h"
#include "tests/firmware/common/CheckControl.h"

namespace zk::fwcheck {
namespace {

// The protocols the drivers under test install, by the names the emulator's report gives them.
struct Watched {
  const CHAR8* name;
  const EFI_GUID* guid;
};
constexpr Watched kWatched[] = {
    {"RecoveryRequest", &gRecoveryRequestProtocolGuid},
    {"RecoveryPendingMarker", &gRecoveryPendingMarkerGuid},
    {"FormSetHandle", &gFormSetHandleProtocolGuid},
    {"InfoItemLookup", &gInfoItemLookupProtocolGuid},
};

template <typename T>
T* Locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
}

void ReportProtocols() {
  for (const Watched& w : kWatched) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, w.guid, nullptr, &count, &handles))) {
      gBS->FreePool(handles);
    }
    if (count != 0) {
      CheckLine("zk-protocol %a %u", w.name, static_cast<UINT32>(count));
    }
  }
}

// Each registration of the recovery strings, with the languages it carries.
void ReportRecoveryStrings() {
  auto* database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  auto* strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  if (database == nullptr || strings == nullptr) {
    CheckLine("zk-hii error: no HII database or string protocol");
    return;
  }
  PoolPtr<EFI_HII_HANDLE> handles(HiiGetHiiHandles(database, &recovery::kRecoveryUiStringsGuid));
  for (UINTN i = 0; handles && handles[i] != nullptr; ++i) {
    PoolPtr<CHAR8> languages(HiiGetSupportedLanguages(strings, handles[i]));
    UINTN count = languages ? 1 : 0;
    for (UINTN k = 0; languages && languages[k] != '\0'; ++k) {
      count += languages[k] == ';';
    }
    CheckLine("zk-hii recovery-strings languages %u", static_cast<UINT32>(count));
  }
}

// As the emulator's recovery-request-caller records them.
void CallRequestProtocol() {
  auto* request = Locate<RecoveryRequestProtocol>(gRecoveryRequestProtocolGuid);
  if (request == nullptr) {
    CheckLine("zk-call recovery-request-caller: LocateProtocol: EFI_NOT_FOUND");
    return;
  }
  static const UINT8 kZeroData[RECOVERY_REQUEST_DATA_SIZE] = {};
  // Type 0 goes through the dispatcher's policy and authorization and is then refused, so the
  // check sees the dispatcher without a recovery that would end the boot in a reset.
  CheckLine("zk-call recovery-request-caller: RequestRecovery: 0");
  CheckLine("zk-call recovery-request-caller: RequestRecovery returned: %r", request->RequestRecovery(0, kZeroData));
  CheckLine("zk-call recovery-request-caller: ReportNoUefiBootOption: 1");
  CheckLine("zk-call recovery-request-caller: ReportNoUefiBootOption returned: %r",
            request->ReportNoUefiBootOption(1));
}

// What the firmware offers that a whole recovery would build on, and how its PCD service
// answers a token walk: facts about the platform, not compared with the emulator.
struct FirmwareService {
  const CHAR8* name;
  EFI_GUID guid;
};
constexpr FirmwareService kFirmwareServices[] = {
    {"RamDisk", gEfiRamDiskProtocolGuid},
    {"RegularExpression", gEfiRegularExpressionProtocolGuid},
    // UEFI 2.10 sections 28.10, 37.2 and 37.4. The network services appear only on a NIC,
    // which the check's machines do not have.
    {"TlsServiceBinding", {0x952CB795, 0xFF36, 0x48CF, {0xA2, 0x49, 0x4D, 0xF4, 0x86, 0xD6, 0xAB, 0x8D}}},
    {"Hash2", {0x55B1D734, 0xC5E1, 0x49DB, {0x96, 0x47, 0xB1, 0x6A, 0xFB, 0x0E, 0x30, 0x5B}}},
    {"Pkcs7Verify", {0x47889FB2, 0xD671, 0x4FAB, {0xA0, 0xCA, 0xDF, 0x0E, 0x44, 0xDF, 0x70, 0xD6}}},
};

void ReportFirmwareServices() {
  for (const FirmwareService& s : kFirmwareServices) {
    void* interface = nullptr;
    const bool present = !EFI_ERROR(gBS->LocateProtocol(&s.guid, nullptr, &interface));
    CheckLine("zk-firmware %a %a", s.name, present ? "present" : "absent");
  }
}

// How a walk ends: with an error, or with token 0.
void WalkPcdSpace(const CHAR8* what, PcdNextTokenFn next, const EFI_GUID* space) {
  UINTN token = 0;
  UINTN count = 0;
  EFI_STATUS status = EFI_SUCCESS;
  while (count < 0x10000) {
    status = next(space, &token);
    if (EFI_ERROR(status) || token == 0) {
      break;
    }
    ++count;
  }
  CheckLine("zk-pcd %a: %u tokens, the walk ends with %r, token 0x%lx", what, static_cast<UINT32>(count), status,
            static_cast<UINT64>(token));
}

void ReportPcd() {
  auto* pi = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  auto* kit = Locate<PCD_PROTOCOL>(gPcdProtocolGuid);
  if (pi == nullptr || kit == nullptr) {
    CheckLine("zk-pcd PI protocol %a, kit protocol %a", pi ? "present" : "absent", kit ? "present" : "absent");
    return;
  }
  WalkPcdSpace("recovery space", pi->GetNextToken, &gZkRecoveryPcdTokenSpaceGuid);
  WalkPcdSpace("default space", kit->GetNextToken, nullptr);
  const EFI_GUID* space = nullptr;
  if (!EFI_ERROR(pi->GetNextTokenSpace(&space)) && space != nullptr) {
    WalkPcdSpace("first named space", pi->GetNextToken, space);
  }
  UINTN unlisted = 0x7FFFFFF0;
  CheckLine("zk-pcd walk from an unlisted token: %r", kit->GetNextToken(nullptr, &unlisted));
}

void EFIAPI NothingToDo(EFI_EVENT, void*) {}

EFI_STATUS SignalReadyToBoot() {
  EFI_EVENT event = nullptr;
  EFI_STATUS status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NothingToDo, nullptr, &gEfiEventReadyToBootGuid, &event);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = gBS->SignalEvent(event);
  gBS->CloseEvent(event);
  return status;
}

EFI_STATUS RunCheck() {
  if (auto* control = Locate<ZkCheckControlProtocol>(gZkCheckControlProtocolGuid); control != nullptr) {
    const EFI_STATUS late = control->InstallLateServices();
    CheckLine("zk-app late services: %r", late);
  } else {
    CheckLine("zk-app error: the companion driver is not loaded");
  }
  CallRequestProtocol();
  CheckLine("zk-app ready-to-boot: %r", SignalReadyToBoot());
  ReportProtocols();
  ReportRecoveryStrings();
  ReportFirmwareServices();
  ReportPcd();
  CheckLine("zk-app done");
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace zk::fwcheck

extern "C" EFI_STATUS EFIAPI ApplicationEntryPoint(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  return zk::fwcheck::RunCheck();
}
