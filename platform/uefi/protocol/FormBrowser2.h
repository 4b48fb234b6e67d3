// Form Browser 2 protocol (UEFI 2.x section 35.6).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"

// Lets a driver show its registered forms and, while they are open, reach the browser's
// uncommitted values. SendForm runs the user interface for a set of HII handles; BrowserCallback
// is meant for use from a form callback during that time.
inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL;
// Handle points to an array of HandleCount entries. A FormId of 0 starts at the first enabled
// form, and NULL ScreenDimensions leaves the browser to choose the area.
typedef EFI_STATUS(EFIAPI* EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle,
                                           UINTN HandleCount, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// Reads (RetrieveData TRUE) or writes the browser's copy of a varstore as a configuration
// string; ResultsDataSize is in characters.
typedef EFI_STATUS(EFIAPI* EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                                  CHAR16* ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID* VariableGuid, const CHAR16* VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(EFI_OFFSET_OF(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback) == 8);
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
