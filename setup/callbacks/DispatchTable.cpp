/*
 * Ties setup questions to the handlers that answer them and holds two helpers those handlers
 * share. DriverQuestionHandlers hands out the table, a handler passes its request through
 * CheckRequest before acting, and handlers that leave setup finish with Restart.
 */
#include "platform/lib/Globals.h"
#include "setup/callbacks/Handlers.h"
#include "setup/config/QuestionHandlers.h"

namespace zk::setup {
namespace {

// A handler may stand in several rows, but its own ID list for CheckRequest must then name each of
// those questions, or the call ends in EFI_INVALID_PARAMETER.
constexpr QuestionHandlerRow kQuestionHandlers[] = {
    {kQuestionSystemDiagnostics, HandleSystemDiagnostics},
    {kQuestionUpdateFromLocalMedia, HandleUpdateFromLocalMedia},
    {kQuestionSaveCustomDefaults, HandleSaveCustomDefaults},
    {kQuestionApplyCustomDefaults, HandleApplyCustomDefaults},
    {kQuestionApplyFactoryDefaults, HandleApplyFactoryDefaults},
    {kQuestionRestoreSecurityDefaults, HandleRestoreSecurityDefaults},
    {kQuestionRestoreSecurityDefaultsYes, HandleRestoreSecurityDefaults},
    {kQuestionIgnoreChangesAndExit, HandleIgnoreChangesAndExit},
    {kQuestionSaveChangesAndExit, HandleSaveChangesAndExit},
    {kQuestionAssetTrackingNumber, HandleSystemTags},
    {kQuestionOwnershipTag, HandleSystemTags},
    {kQuestionCreateAdminPassword, HandleCreatePassword},
    {kQuestionCreatePowerOnPassword, HandleCreatePassword},
    {kQuestionChangeAdminPassword, HandleChangePassword},
    {kQuestionChangePowerOnPassword, HandleChangePassword},
    {kQuestionOptionRomManagement, HandleOptionRomManagement},
    {kQuestionFastBoot, HandleFastBoot},
    {kQuestionFeatureByte, HandleFeatureByte},
    {kQuestionBuildId, HandleBuildId},
    {kQuestionSerialNumber, HandleMachineUniqueData},
    {kQuestionSkuNumber, HandleMachineUniqueData},
    {kQuestionProductFamily, HandleMachineUniqueData},
    {kQuestionSystemBoardCtNumber, HandleMachineUniqueData},
    {kQuestionProductName, HandleMachineUniqueData},
    {kQuestionSmbiosUuid, HandleSmbiosUuid},
};
// A row added or removed without changing this number stops the build.
static_assert(sizeof kQuestionHandlers / sizeof kQuestionHandlers[0] == 25);

}  // namespace

// The span refers to the static table, so it stays valid after the return.
Span<const QuestionHandlerRow> DriverQuestionHandlers() { return kQuestionHandlers; }

// The question is tested before the action: a foreign ID gives EFI_INVALID_PARAMETER whatever the
// action, an own ID with another action gives EFI_UNSUPPORTED. With count 0 no request passes.
EFI_STATUS CheckRequest(const CallbackRequest* request, const EFI_QUESTION_ID* ids, UINTN count) {
  if (request == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool own = false;
  for (UINTN i = 0; i < count; ++i) {
    own = own || request->QuestionId == ids[i];
  }
  if (!own) {
    return EFI_INVALID_PARAMETER;
  }
  return request->Action == EFI_BROWSER_ACTION_CHANGED ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ResetSystem does not return, so callers must finish their writes, such as the CMOS bytes, before
// this call.
void Restart() { gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

}  // namespace zk::setup
