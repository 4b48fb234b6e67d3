// EFI_HII_CONFIG_ACCESS_PROTOCOL of the four form sets: one set of functions for all of them.
// Until the varstores are served they answer as a driver without storage does: nothing to
// extract or route, no question handled.
#pragma once

#include "platform/uefi/protocol/HiiConfigAccess.h"

namespace zk::setup {

// EFI_INVALID_PARAMETER without Progress or Results; else Progress = Request and EFI_NOT_FOUND.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request, CHAR16** Progress,
                                CHAR16** Results);
// EFI_INVALID_PARAMETER without Configuration or Progress; else Progress = Configuration and
// EFI_NOT_FOUND.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                              CHAR16** Progress);
// EFI_UNSUPPORTED: the browser handles the question itself.
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest);

}  // namespace zk::setup
