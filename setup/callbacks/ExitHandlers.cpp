// Leaving setup: apply a default set, ignore or save the changes, or save them for the option-ROM
// restart.
#include "common/CmosAccess.h"
#include "platform/lib/Globals.h"
#include "platform/vendor/SetupActionProtocols.h"
#include "setup/callbacks/FastBoot.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupDefaults.h"
#include "setup/config/SecurityPolicy.h"

namespace zk::setup {
namespace {

SetupExitProtocol* LocateSetupExit() {
  void* found = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&gSetupExitProtocolGuid, nullptr, &found))
             ? nullptr
             : static_cast<SetupExitProtocol*>(found);
}

// The CMOS request of the option-ROM restart: bytes 0x6D, 0x6C and 0x6E, above the checksummed
// range.
constexpr UINT8 kOptionRomRequestIndex = 0x6D;
constexpr UINT8 kOptionRomRequestValue = 0x0D;
constexpr UINT8 kOptionRomClearIndexA = 0x6C;
constexpr UINT8 kOptionRomClearIndexB = 0x6E;

EFI_STATUS ApplyDefaultsAndRestart(CallbackRequest* request, EFI_QUESTION_ID id, DefaultsOperation operation) {
  const EFI_QUESTION_ID ids[] = {id};
  const EFI_STATUS status = CheckRequest(request, ids);
  if (EFI_ERROR(status)) {
    return status;
  }
  CallSetupDefaults(operation);  // without the service the machine restarts all the same
  Restart();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI HandleApplyCustomDefaults(CallbackRequest* request) {
  return ApplyDefaultsAndRestart(request, kQuestionApplyCustomDefaults, DefaultsOperation::LoadCustom);
}

EFI_STATUS EFIAPI HandleApplyFactoryDefaults(CallbackRequest* request) {
  return ApplyDefaultsAndRestart(request, kQuestionApplyFactoryDefaults, DefaultsOperation::LoadFactory);
}

EFI_STATUS EFIAPI HandleIgnoreChangesAndExit(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionIgnoreChangesAndExit};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  CommitSecurityPolicy(0);
  // Fast Boot went to CMOS when it was toggled; the changes being dropped, the bit follows the
  // stored option again.
  RestoreFastBootBitFromStore();
  Restart();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleSaveChangesAndExit(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionSaveChangesAndExit};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  SetupExitProtocol* exit = LocateSetupExit();
  if (exit != nullptr && exit->SaveChanges(exit)) {
    Restart();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleOptionRomManagement(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionOptionRomManagement};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  SetupExitProtocol* exit = LocateSetupExit();
  if (exit != nullptr && exit->SaveChangesForRestart()) {
    common::WriteCmos(kOptionRomRequestIndex, kOptionRomRequestValue);
    common::WriteCmos(kOptionRomClearIndexA, 0);
    common::WriteCmos(kOptionRomClearIndexB, 0);
    Restart();
  }
  return EFI_SUCCESS;
}

}  // namespace zk::setup
