// A test driver built from the recovery driver's own library: its entry registers the recovery
// strings as the driver start does and installs this protocol, through which tests call the
// user-interface operations of a freshly loaded copy (every boot dlopens it anew, so driver-wide
// state starts from zero).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/HiiPackage.h"

inline constexpr EFI_GUID gRecoveryUiProbeProtocolGuid = {
    0x6A1B8E0F, 0x5C4D, 0x4E2A, {0x9B, 0x31, 0x7F, 0x20, 0xC4, 0x18, 0xD5, 0x63}};

struct RecoveryUiProbeProtocol {
  CHAR16*(EFIAPI* GetPackageString)(const EFI_GUID* guid, EFI_STRING_ID id);
  CHAR16*(EFIAPI* GetRecoveryString)(EFI_STRING_ID id);
  CHAR16*(EFIAPI* GetStringWithFallback)(EFI_HII_HANDLE handle, EFI_STRING_ID id);
  EFI_HII_HANDLE(EFIAPI* FindStringSet)(const EFI_GUID* guid);
  EFI_STATUS(EFIAPI* RegisterStringSet)(UINT32 set, EFI_HII_HANDLE* handle);  // 0 UI, 1 buttons, 2 secure boot
  EFI_STATUS(EFIAPI* SetFailureDetailString)(const CHAR16* text);
  EFI_STATUS(EFIAPI* ShowDialog)
  (EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton, UINT64* selected,
   UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag, const EFI_STRING_ID* ids);
  EFI_STATUS(EFIAPI* ShowChoiceBox)
  (const CHAR16* title, const CHAR16* const* lines, UINTN lineCount, UINT32 buttonMask, UINT64* selected);
  EFI_STATUS(EFIAPI* ShowProgressScreen)(const CHAR16* title, const CHAR16* const* lines, UINT8 percent);
  BOOLEAN(EFIAPI* PromptForConfirmationCode)
  (BOOLEAN skipWhenUnattended, EFI_STRING_ID titleId, EFI_STRING_ID promptId, UINT64 context, UINT8 flag,
   UINTN lineCount, const EFI_STRING_ID* ids);
  EFI_STATUS(EFIAPI* ReportProgress)(UINT64 total, UINT64 done);
  CHAR16*(EFIAPI* StatusMessage)(EFI_STATUS status);
  CHAR16*(EFIAPI* CurrentFileLine)();
  VOID(EFIAPI* ShowErrorScreen)(EFI_STATUS status, UINT32 requestType);
  EFI_STATUS(EFIAPI* ShowNoUefiBootOptionNotice)(UINT32 variant);
  // What FetchFile would set before a fetch; and the time base the driver start establishes.
  VOID(EFIAPI* SetCurrentFile)(const CHAR16* name, UINT32 kind);
  VOID(EFIAPI* SetTicksPerSecond)(UINT64 ticks);
  // The three variadic forms, with six identifiers at most (unused ones are ignored).
  EFI_STATUS(EFIAPI* ShowDialogLong)
  (EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton, UINT64* selected,
   UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag, const EFI_STRING_ID* ids);
  EFI_STATUS(EFIAPI* ShowTimedNotice)
  (EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton, UINT64* selected,
   UINT8 countdownShown, UINT8 countdownSeconds, const EFI_STRING_ID* ids);
};
