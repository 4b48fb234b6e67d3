// The recovery driver's localized strings: registration of the three string sets, the choice of
// language and fetching a string by identifier at the moment it is shown.
//
// Strings returned here are new pool strings that the caller frees (PoolPtr<CHAR16>).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiString.h"

namespace zk::recovery {

// Identifiers of RecoveryUiStrings used by name in code (the rest appear in the dialog tables).
inline constexpr EFI_STRING_ID kStrFailureDetail = 29;
inline constexpr UINTN kRecoveryUiStringCount = 67;

// The HII database and string protocols, located on first use and kept for the boot; nullptr
// when the platform has none.
EFI_HII_DATABASE_PROTOCOL* HiiDatabase();
EFI_HII_STRING_PROTOCOL* HiiString();

// Registers RecoveryUiStrings once, without a device handle, and keeps its handle. Called by the
// driver start; EFI_NOT_FOUND without the HII protocols, else NewPackageList's status.
EFI_STATUS RegisterRecoveryStrings();

// Registers a compiled string set (UINT32 length, then its packages) as one package list.
EFI_STATUS RegisterStringSet(const UINT8* array, const EFI_GUID& guid, EFI_HII_HANDLE* handle);
void RemoveStringSet(EFI_HII_HANDLE handle);

// The first registered package list carrying guid; nullptr when there is none.
EFI_HII_HANDLE FindStringSet(const EFI_GUID& guid);

// The language to fetch from handle: requested (may be null), then PlatformLang, then the
// list's first language, each matched by prefix and shortened at its last '-' until something
// matches. A new pool ASCII tag, or nullptr.
CHAR8* ChooseLanguage(EFI_HII_HANDLE handle, const CHAR8* requested);

// String id of a known handle in the chosen language; nullptr when it cannot be had.
CHAR16* GetHandleString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* requested = nullptr);
// String id of the first list registered under guid, in the chosen language, no second try.
CHAR16* GetPackageString(const EFI_GUID& guid, EFI_STRING_ID id);
// As GetHandleString, with a second try in en-US.
CHAR16* GetStringWithFallback(EFI_HII_HANDLE handle, EFI_STRING_ID id);
// GetStringWithFallback on the first handle registered under the RecoveryUiStrings GUID.
CHAR16* GetRecoveryString(EFI_STRING_ID id);

// Appends text to string 29 of RecoveryUiStrings in every language, so that the detail line of
// the administrator-failure dialog reads the same everywhere:
//   EFI_INVALID_PARAMETER  no text, or RecoveryUiStrings is not registered
//   EFI_NOT_FOUND          string 29 cannot be fetched
//   EFI_OUT_OF_RESOURCES   no memory for the new text
//   else the first failing SetString status, or EFI_SUCCESS
EFI_STATUS SetFailureDetailString(const CHAR16* text);

}  // namespace zk::recovery
