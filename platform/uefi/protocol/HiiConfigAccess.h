// HII Configuration Access protocol (UEFI 2.x section 35.5), installed by a driver on the
// handle of each of its form sets, with the browser action values its Callback receives.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"

// Defines how a form browser and the driver behind a form set exchange settings. ExtractConfig
// hands out current values as a configuration string, RouteConfig applies such a string, and
// Callback handles events on single questions. The action says why Callback runs, and the action
// request carries the driver's wish back to the browser.
inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};

typedef UINTN EFI_BROWSER_ACTION;
// Sent before a new value is accepted, so an error from Callback can reject it; CHANGED follows
// once the value has been taken.
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5
// For the default actions from here on, Callback supplies the default by writing it to Value.
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001
#define EFI_BROWSER_ACTION_DEFAULT_SAFE 0x2000
#define EFI_BROWSER_ACTION_DEFAULT_PLATFORM 0x3000
#define EFI_BROWSER_ACTION_DEFAULT_HARDWARE 0x4000
#define EFI_BROWSER_ACTION_DEFAULT_FIRMWARE 0x5000

typedef UINTN EFI_BROWSER_ACTION_REQUEST;
#define EFI_BROWSER_ACTION_REQUEST_NONE 0
#define EFI_BROWSER_ACTION_REQUEST_RESET 1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8
#define EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY 9

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;
// Request NULL asks for every setting; *Results is pool memory the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                          const CHAR16* Request, CHAR16** Progress, CHAR16** Results);
// On failure, Progress points into Configuration near the element that could not be applied, so
// the caller must keep that string alive while using it.
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                        const CHAR16* Configuration, CHAR16** Progress);
// Type tells which member of the Value union is in use, so check it before reading or writing
// Value.
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                         UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                                         EFI_BROWSER_ACTION_REQUEST* ActionRequest);

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
static_assert(EFI_OFFSET_OF(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback) == 16);
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);
