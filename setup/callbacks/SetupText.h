// Setup texts for the question dialogs, and the one-line message box they share.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"

namespace zk::setup {

// A setup string of SetupStringsHandle in the platform language, or in "en-US" when that
// language lacks it; a new pool string the caller frees, nullptr when neither has it.
CHAR16* FetchSetupText(EFI_STRING_ID id);

// A message box with the title, one line and the "OK" button, through DialogServiceProtocol.
//   EFI_NOT_FOUND         the dialog service or one of the texts is missing
//   other                 ShowMessage's status
EFI_STATUS ShowMessageBox(EFI_STRING_ID titleId, EFI_STRING_ID lineId);

}  // namespace zk::setup
