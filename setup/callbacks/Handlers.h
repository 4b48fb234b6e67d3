// The question handlers of this driver: the question ids they serve, the checks every one of
// them makes first, and the handlers themselves (their table is DriverQuestionHandlers).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/CallbackDispatchProtocol.h"

namespace zk::setup {

enum QuestionIdValue : EFI_QUESTION_ID {
  kQuestionSystemDiagnostics = 0x1001,
  kQuestionUpdateFromLocalMedia = 0x1002,
  kQuestionSaveCustomDefaults = 0x1003,
  kQuestionApplyCustomDefaults = 0x1004,
  kQuestionApplyFactoryDefaults = 0x1005,
  kQuestionRestoreSecurityDefaults = 0x201C,
  kQuestionRestoreSecurityDefaultsYes = 0x201D,
  kQuestionIgnoreChangesAndExit = 0x1006,
  kQuestionSaveChangesAndExit = 0x1007,
  kQuestionAssetTrackingNumber = 0x2000,
  kQuestionOwnershipTag = 0x2005,
  kQuestionCreateAdminPassword = 0x2027,
  kQuestionCreatePowerOnPassword = 0x2028,
  kQuestionChangeAdminPassword = 0x2015,
  kQuestionChangePowerOnPassword = 0x2014,
  kQuestionOptionRomManagement = 0xF001,
  kQuestionFastBoot = 0x3002,
  kQuestionFeatureByte = 0x1008,
  kQuestionBuildId = 0x1009,
  kQuestionSerialNumber = 0x100A,
  kQuestionSkuNumber = 0x100B,
  kQuestionProductFamily = 0x100C,
  kQuestionSystemBoardCtNumber = 0x100D,
  kQuestionProductName = 0x100E,
  kQuestionSmbiosUuid = 0x302D,
};

// What every handler checks first. A browser calls Callback when a form opens, when it
// retrieves a value and twice for one selection (changing, changed); a handler acts once, on
// the changed call.
//   EFI_INVALID_PARAMETER  no request, or a question id that is not one of ids
//   EFI_UNSUPPORTED        any other action
//   EFI_SUCCESS            the handler acts
EFI_STATUS CheckRequest(const CallbackRequest* request, const EFI_QUESTION_ID* ids, UINTN count);
template <UINTN N>
EFI_STATUS CheckRequest(const CallbackRequest* request, const EFI_QUESTION_ID (&ids)[N]) {
  return CheckRequest(request, ids, N);
}

// ResetSystem(EfiResetCold, EFI_SUCCESS); it does not return.
void Restart();

// The handlers, by the file that holds them.
EFI_STATUS EFIAPI HandleSystemDiagnostics(CallbackRequest* request);
EFI_STATUS EFIAPI HandleUpdateFromLocalMedia(CallbackRequest* request);
EFI_STATUS EFIAPI HandleSaveCustomDefaults(CallbackRequest* request);
EFI_STATUS EFIAPI HandleApplyCustomDefaults(CallbackRequest* request);
EFI_STATUS EFIAPI HandleApplyFactoryDefaults(CallbackRequest* request);
EFI_STATUS EFIAPI HandleRestoreSecurityDefaults(CallbackRequest* request);
EFI_STATUS EFIAPI HandleIgnoreChangesAndExit(CallbackRequest* request);
EFI_STATUS EFIAPI HandleSaveChangesAndExit(CallbackRequest* request);
EFI_STATUS EFIAPI HandleSystemTags(CallbackRequest* request);
EFI_STATUS EFIAPI HandleCreatePassword(CallbackRequest* request);
EFI_STATUS EFIAPI HandleChangePassword(CallbackRequest* request);
EFI_STATUS EFIAPI HandleOptionRomManagement(CallbackRequest* request);
EFI_STATUS EFIAPI HandleFastBoot(CallbackRequest* request);
EFI_STATUS EFIAPI HandleFeatureByte(CallbackRequest* request);
EFI_STATUS EFIAPI HandleBuildId(CallbackRequest* request);
EFI_STATUS EFIAPI HandleMachineUniqueData(CallbackRequest* request);
EFI_STATUS EFIAPI HandleSmbiosUuid(CallbackRequest* request);

}  // namespace zk::setup
