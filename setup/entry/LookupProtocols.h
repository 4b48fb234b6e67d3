// FormSetHandleProtocol and InfoItemLookupProtocol, installed together on one new handle for
// other drivers: the HII handle of a form set, and the HII string that shows a
// system-information item.
#pragma once

#include "platform/vendor/SetupLookupProtocols.h"

namespace zk::setup {

EFI_HII_HANDLE EFIAPI GetFormSetHiiHandle(const EFI_GUID* FormSetGuid);
EFI_STATUS EFIAPI LookupInfoItem(UINT32 ItemId, EFI_HII_HANDLE* HiiHandle, EFI_STRING_ID* StringId);

// One InstallMultipleProtocolInterfaces call; its status.
EFI_STATUS InstallLookupProtocols();

}  // namespace zk::setup
