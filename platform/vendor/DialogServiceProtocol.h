// The firmware's display services: the dialog service, the display claim and the
// confirmation prompt. None takes an interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/SimpleText.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gDialogServiceProtocolGuid = {
    0xB8C7206A, 0x9ADC, 0x4D4B, {0x9B, 0x53, 0xCC, 0xAF, 0x64, 0x1A, 0x56, 0x5D}};
inline constexpr EFI_GUID gDisplayClaimProtocolGuid = {
    0x73C12846, 0x1516, 0x4EF7, {0xB0, 0x03, 0xE0, 0x69, 0x33, 0x24, 0x90, 0x2E}};
inline constexpr EFI_GUID gConfirmationPromptProtocolGuid = {
    0x3846CF22, 0xBDB7, 0x4416, {0x8B, 0xA2, 0x36, 0x89, 0x2F, 0xC8, 0xA9, 0x27}};

// Records of the dialog service, passed as NULL-terminated arrays of pointers.
#define DIALOG_LINE_TEXT 0u

struct EFI_PACKED DialogLineRecord {
  UINT8 Kind;  // DIALOG_LINE_TEXT
  UINT32 Attributes;
  const CHAR16* Text;
};
static_assert(sizeof(DialogLineRecord) == 13);
static_assert(EFI_OFFSET_OF(DialogLineRecord, Attributes) == 1);
static_assert(EFI_OFFSET_OF(DialogLineRecord, Text) == 5);

struct EFI_PACKED DialogButtonRecord {
  const CHAR16* Caption;
  UINT64 Value;  // stored in *Selected when the button is chosen
};
static_assert(sizeof(DialogButtonRecord) == 16);
static_assert(EFI_OFFSET_OF(DialogButtonRecord, Value) == 8);

struct EFI_PACKED DialogProgressRecord {
  UINT8 Kind;
  const CHAR16* Text;
  UINT8 Percent;  // 0 to 100
};
static_assert(sizeof(DialogProgressRecord) == 10);
static_assert(EFI_OFFSET_OF(DialogProgressRecord, Text) == 1);
static_assert(EFI_OFFSET_OF(DialogProgressRecord, Percent) == 9);

// The fixed arguments whose meaning is the service's own are named by position.
typedef EFI_STATUS(EFIAPI* DIALOG_SHOW_PROGRESS)(const CHAR16* Title, UINTN Reserved, DialogLineRecord** Lines,
                                                 DialogProgressRecord** Progress);
// Reads at most MaxLength characters; *Text is a new pool string (caller frees) of *Length
// characters.
typedef EFI_STATUS(EFIAPI* DIALOG_EDIT_STRING)(const CHAR16* Title, DialogLineRecord** Lines, UINTN MaxLength,
                                               CHAR16** Text, UINTN* Length);
// EFI_SUCCESS with the chosen button's value in *Selected, EFI_ABORTED on Escape,
// EFI_TIMEOUT when a countdown ran out.
typedef EFI_STATUS(EFIAPI* DIALOG_SHOW_CHOICE)(const CHAR16* Title, UINTN Reserved, DialogLineRecord** Lines,
                                               DialogButtonRecord** Buttons, UINT64 Arg4, UINT8 Arg5, UINT8 Arg6,
                                               UINT16 DefaultButton, UINT64* Selected, UINT8 Arg9, UINT8 Arg10);
typedef EFI_STATUS(EFIAPI* DIALOG_SHOW_MESSAGE)(const CHAR16* Title, UINTN Reserved, DialogLineRecord** Lines,
                                                DialogButtonRecord** Buttons, UINT64 Arg4, UINT8 Arg5, UINT8 Arg6,
                                                UINT16 DefaultButton, UINT64* Selected, UINT8 CountdownShown,
                                                UINT16 CountdownSeconds, UINT8 TimeoutFlag);

struct DialogServiceProtocol {
  DIALOG_SHOW_PROGRESS ShowProgress;
  ZK_RESERVED_SLOT Reserved1;
  ZK_RESERVED_SLOT Reserved2;
  ZK_RESERVED_SLOT Reserved3;
  DIALOG_EDIT_STRING EditString;
  ZK_RESERVED_SLOT Reserved5;
  ZK_RESERVED_SLOT Reserved6;
  ZK_RESERVED_SLOT Reserved7;
  ZK_RESERVED_SLOT Reserved8;
  DIALOG_SHOW_CHOICE ShowChoice;
  ZK_RESERVED_SLOT Reserved10;
  ZK_RESERVED_SLOT Reserved11;
  ZK_RESERVED_SLOT Reserved12;
  ZK_RESERVED_SLOT Reserved13;
  ZK_RESERVED_SLOT Reserved14;
  DIALOG_SHOW_MESSAGE ShowMessage;
};
ZK_VENDOR_SLOT(DialogServiceProtocol, ShowProgress, 0);
ZK_VENDOR_SLOT(DialogServiceProtocol, EditString, 4);
ZK_VENDOR_SLOT(DialogServiceProtocol, ShowChoice, 9);
ZK_VENDOR_SLOT(DialogServiceProtocol, ShowMessage, 15);

// Owner is the GUID of whoever holds the screen.
typedef EFI_STATUS(EFIAPI* DISPLAY_CLAIM)(const EFI_GUID* Owner);

struct DisplayClaimProtocol {
  DISPLAY_CLAIM ClaimDisplay;
  DISPLAY_CLAIM ReleaseDisplay;
};
ZK_VENDOR_SLOT(DisplayClaimProtocol, ClaimDisplay, 0);
ZK_VENDOR_SLOT(DisplayClaimProtocol, ReleaseDisplay, 1);

// Returns after one of the Keys was pressed.
typedef EFI_STATUS(EFIAPI* PROMPT_WAIT_FOR_KEY)(const CHAR16* Title, const CHAR16* const* Lines, UINTN LineCount,
                                                const EFI_INPUT_KEY* Keys, UINTN KeyCount, UINT8 Arg5, UINT64 Arg6,
                                                VOID* Output, UINT8 Arg8);
// Generates and shows a code of Digits digits and reads the user's entry; EFI_SUCCESS only
// when the entry matches.
typedef EFI_STATUS(EFIAPI* PROMPT_FOR_CODE)(const CHAR16* Title, const CHAR16* const* Lines, UINTN LineCount,
                                            const CHAR16* Prompt, UINT64 Digits, UINT8 Arg5, UINT32 Arg6,
                                            UINT64 Context, UINT8 Flag, UINT8 Arg9);

struct ConfirmationPromptProtocol {
  PROMPT_WAIT_FOR_KEY WaitForKey;
  PROMPT_FOR_CODE PromptForCode;
};
ZK_VENDOR_SLOT(ConfirmationPromptProtocol, WaitForKey, 0);
ZK_VENDOR_SLOT(ConfirmationPromptProtocol, PromptForCode, 1);
