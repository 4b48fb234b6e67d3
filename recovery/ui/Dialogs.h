// The dialog engine: every dialog, message box, progress screen and code prompt of the recovery
// driver is built here from string identifiers and handed to the firmware's display services.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Message-box buttons (ShowChoiceBox); a button's value is its bit.
inline constexpr UINT32 kButtonOk = 0x01;
inline constexpr UINT32 kButtonCancel = 0x02;
inline constexpr UINT32 kButtonYes = 0x04;
inline constexpr UINT32 kButtonNo = 0x08;
inline constexpr UINT32 kButtonRetry = 0x10;
inline constexpr UINT32 kButtonAbort = 0x20;
inline constexpr UINT32 kButtonContinue = 0x40;

// A titled dialog of RecoveryUiStrings identifiers: ids holds lineCount line identifiers, then
// buttonCount button identifiers. *selected receives the position of the chosen button (0 for
// the first). Keys pressed before the dialog appears are discarded. Returns the service's status (EFI_TIMEOUT when the countdown ran out, EFI_ABORTED
// on Escape), or
//   EFI_INVALID_PARAMETER  no lines, no buttons or no selected
//   EFI_NOT_FOUND          no dialog service, or a title, line or caption without text
//   EFI_OUT_OF_RESOURCES   the lists cannot be built
EFI_STATUS ShowDialog(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton, UINT64* selected,
                      UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag, const EFI_STRING_ID* ids);

// The three variadic forms the callers use; the identifiers (lines, then buttons) follow the
// fixed arguments. They differ only in the fixed part:
//   ShowTimedNotice       8-bit countdown, time-out flag always 1 (the failure notice)
//   ShowDialogLong        16-bit countdown and the flag (the download retry dialog)
//   ShowDialogShort       8-bit countdown and the flag
// The last fixed argument is passed as UINT32 (variadic arguments start after an unpromoted
// type) and cut to the width of its field: 8 bits for the countdown of ShowTimedNotice and for
// the flags.
EFI_STATUS ShowTimedNotice(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                           UINT64* selected, UINT8 countdownShown, UINT32 countdownSeconds, ...);
EFI_STATUS ShowDialogLong(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                          UINT64* selected, UINT8 countdownShown, UINT16 countdownSeconds, UINT32 timeoutFlag, ...);
EFI_STATUS ShowDialogShort(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                           UINT64* selected, UINT8 countdownShown, UINT8 countdownSeconds, UINT32 timeoutFlag, ...);

// A titled message box of ready texts with the buttons of buttonMask, laid out in the order
// Ok, Yes, Continue, Retry, Cancel, No, Abort; Ok is preselected when present, else the first.
// Keys pressed before the box appears are discarded. *selected receives the chosen bit.
// Returns EFI_SUCCESS, EFI_ABORTED, EFI_TIMEOUT, or
//   EFI_INVALID_PARAMETER  no lines, no selected, or no known button in the mask
//   EFI_OUT_OF_RESOURCES   the button captions cannot be registered, or no memory
//   EFI_NOT_FOUND          a caption without text
//   the LocateProtocol status when there is no dialog service
//   the service's last error when it keeps failing
EFI_STATUS ShowChoiceBox(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount, UINT32 buttonMask,
                         UINT64* selected);

// The progress screen: a title, exactly three lines and a percentage (0 to 100).
EFI_STATUS ShowProgressScreen(const CHAR16* title, const CHAR16* const lines[3], UINT8 percent);

// Makes the user type the four-digit code that the prompt service generates and shows, before a
// destructive action. TRUE when the code was entered, or when skipWhenUnattended is set and the
// platform runs unattended; FALSE when there is no prompt service, a text cannot be fetched
// (the prompt is never shown with fewer lines than asked for), or the entry failed. Keys pressed
// before the prompt appears are discarded.
BOOLEAN PromptForConfirmationCode(BOOLEAN skipWhenUnattended, EFI_STRING_ID titleId, EFI_STRING_ID promptId,
                                  UINT64 context, UINT8 flag, UINTN lineCount, const EFI_STRING_ID* ids);

// Tell the firmware that recovery holds the screen; nothing happens without the claim service.
void ClaimDisplay();
void ReleaseDisplay();

// The missing-boot-option notice behind ReportNoUefiBootOption (slot 1 of
// RecoveryRequestProtocol). Variant 0 offers Restart and resets warm when it is chosen;
// variant 1 offers Continue; any other variant only an empty button. The display is claimed
// around the notice. Returns ShowDialog's status.
EFI_STATUS ShowNoUefiBootOptionNotice(UINT32 variant);

}  // namespace zk::recovery
