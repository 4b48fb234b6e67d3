// The two lookup protocols the setup driver installs for other drivers: the HII handle of a
// form set, and the HII string that shows a system-information item. No interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gFormSetHandleProtocolGuid = {
    0x456D3AC5, 0xCAF0, 0x4E4A, {0xA0, 0x6C, 0x9E, 0xBE, 0x60, 0xD3, 0xC5, 0xF1}};
inline constexpr EFI_GUID gInfoItemLookupProtocolGuid = {
    0xBD5C43F3, 0x7BEB, 0x4764, {0x85, 0x5C, 0x22, 0xA1, 0xD7, 0x93, 0xAD, 0xEC}};

// NULL when no form set of this driver has that GUID.
typedef EFI_HII_HANDLE(EFIAPI* FORM_SET_GET_HII_HANDLE)(const EFI_GUID* FormSetGuid);

struct FormSetHandleProtocol {
  FORM_SET_GET_HII_HANDLE GetFormSetHiiHandle;
};
ZK_VENDOR_SLOT(FormSetHandleProtocol, GetFormSetHiiHandle, 0);

#define INFO_ITEM_MAX_ID 138u

// EFI_INVALID_PARAMETER for a NULL out pointer or an id above INFO_ITEM_MAX_ID; EFI_NOT_FOUND
// when the id has no row or no package list matches.
typedef EFI_STATUS(EFIAPI* INFO_ITEM_LOOKUP)(UINT32 ItemId, EFI_HII_HANDLE* HiiHandle, EFI_STRING_ID* StringId);

struct InfoItemLookupProtocol {
  INFO_ITEM_LOOKUP LookupInfoItem;
};
ZK_VENDOR_SLOT(InfoItemLookupProtocol, LookupInfoItem, 0);
