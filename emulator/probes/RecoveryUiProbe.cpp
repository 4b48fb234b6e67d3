// Entry point and protocol of the recovery user-interface probe (see RecoveryUiProbe.h).
#include "emulator/probes/RecoveryUiProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "recovery/core/DriverState.h"
#include "recovery/ui/Dialogs.h"
#include "recovery/ui/ProgressScreen.h"
#include "recovery/ui/RecoveryStrings.h"
#include "recovery/ui/StringSets.h"

namespace {

using namespace zk::recovery;

// The protocol passes the GUID by pointer while the library takes it by reference, so guid must
// not be null.
CHAR16* EFIAPI ProbeGetPackageString(const EFI_GUID* guid, EFI_STRING_ID id) { return GetPackageString(*guid, id); }
CHAR16* EFIAPI ProbeGetRecoveryString(EFI_STRING_ID id) { return GetRecoveryString(id); }
CHAR16* EFIAPI ProbeGetStringWithFallback(EFI_HII_HANDLE handle, EFI_STRING_ID id) {
  return GetStringWithFallback(handle, id);
}
// Dereferences guid unconditionally, as ProbeGetPackageString does.
EFI_HII_HANDLE EFIAPI ProbeFindStringSet(const EFI_GUID* guid) { return FindStringSet(*guid); }
// Callers choose a set by number because the string data and its GUID live inside this module;
// each case keeps the two paired.
EFI_STATUS EFIAPI ProbeRegisterStringSet(UINT32 set, EFI_HII_HANDLE* handle) {
  switch (set) {
    case 0:
      return RegisterStringSet(RecoveryUiStrings, kRecoveryUiStringsGuid, handle);
    case 1:
      return RegisterStringSet(ButtonCaptionStrings, kButtonCaptionStringsGuid, handle);
    // Any number other than 0 or 1 selects the secure boot prompts, so an out-of-range set such as
    // 7 is not rejected.
    default:
      return RegisterStringSet(SecureBootPromptStrings, kSecureBootPromptStringsGuid, handle);
  }
}
EFI_STATUS EFIAPI ProbeSetFailureDetailString(const CHAR16* text) { return SetFailureDetailString(text); }
// Hands the identifier array on as a pointer, unlike ProbeShowDialogLong and ProbeShowTimedNotice,
// which unpack it into separate arguments.
EFI_STATUS EFIAPI ProbeShowDialog(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                                  UINT64* selected, UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag,
                                  const EFI_STRING_ID* ids) {
  return ShowDialog(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown, countdownSeconds,
                    timeoutFlag, ids);
}
EFI_STATUS EFIAPI ProbeShowChoiceBox(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount,
                                     UINT32 buttonMask, UINT64* selected) {
  return ShowChoiceBox(title, lines, lineCount, buttonMask, selected);
}
EFI_STATUS EFIAPI ProbeShowProgressScreen(const CHAR16* title, const CHAR16* const* lines, UINT8 percent) {
  return ShowProgressScreen(title, lines, percent);
}
BOOLEAN EFIAPI ProbePromptForConfirmationCode(BOOLEAN skip, EFI_STRING_ID titleId, EFI_STRING_ID promptId,
                                              UINT64 context, UINT8 flag, UINTN lineCount, const EFI_STRING_ID* ids) {
  return PromptForConfirmationCode(skip, titleId, promptId, context, flag, lineCount, ids);
}
EFI_STATUS EFIAPI ProbeReportProgress(UINT64 total, UINT64 done) { return ReportProgress(total, done); }
CHAR16* EFIAPI ProbeStatusMessage(EFI_STATUS status) { return StatusMessage(status); }
CHAR16* EFIAPI ProbeCurrentFileLine() { return CurrentFileLine(); }
VOID EFIAPI ProbeShowErrorScreen(EFI_STATUS status, UINT32 requestType) { ShowErrorScreen(status, requestType); }
EFI_STATUS EFIAPI ProbeShowNoUefiBootOptionNotice(UINT32 variant) { return ShowNoUefiBootOptionNotice(variant); }
// Sets the driver-wide state directly, without a fetch. The characters are not copied here, so the
// caller should keep the name alive while the user-interface calls may still read it.
VOID EFIAPI ProbeSetCurrentFile(const CHAR16* name, UINT32 kind) {
  gCurrentFileName = name;
  gCurrentSourceKind = kind;
}
// Overwrites the driver's time base with the caller's value; nothing here checks it, zero
// included.
VOID EFIAPI ProbeSetTicksPerSecond(UINT64 ticks) { gTscTicksPerSecond = ticks; }
// A variadic function cannot take its arguments from an array, so six elements are always read.
// Even with one line and one button, ids[5] is loaded, so the array must hold six entries, with
// filler for those not needed.
EFI_STATUS EFIAPI ProbeShowDialogLong(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                                      UINT64* selected, UINT8 countdownShown, UINT16 countdownSeconds,
                                      UINT8 timeoutFlag, const EFI_STRING_ID* ids) {
  return ShowDialogLong(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown, countdownSeconds,
                        timeoutFlag, ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]);
}
// Also reads six identifiers whatever the counts say. The countdown is a UINT8 here, so it ends at
// 255 seconds, where the dialog forms take a UINT16; there is no timeout flag either.
EFI_STATUS EFIAPI ProbeShowTimedNotice(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                                       UINT64* selected, UINT8 countdownShown, UINT8 countdownSeconds,
                                       const EFI_STRING_ID* ids) {
  return ShowTimedNotice(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown, countdownSeconds,
                         ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]);
}

// The order must match RecoveryUiProbeProtocol member by member. Several slots share a signature,
// such as ProbeShowNoUefiBootOptionNotice's neighbours in style or the two string setters, so
// check the order by name when adding one.
constinit RecoveryUiProbeProtocol gProbe = {
    ProbeGetPackageString,
    ProbeGetRecoveryString,
    ProbeGetStringWithFallback,
    ProbeFindStringSet,
    ProbeRegisterStringSet,
    ProbeSetFailureDetailString,
    ProbeShowDialog,
    ProbeShowChoiceBox,
    ProbeShowProgressScreen,
    ProbePromptForConfirmationCode,
    ProbeReportProgress,
    ProbeStatusMessage,
    ProbeCurrentFileLine,
    ProbeShowErrorScreen,
    ProbeShowNoUefiBootOptionNotice,
    ProbeSetCurrentFile,
    ProbeSetTicksPerSecond,
    ProbeShowDialogLong,
    ProbeShowTimedNotice,
};

}  // namespace

// The recovery strings are registered before the protocol is installed, since the calls behind it
// look strings up by identifier. If registration fails, its status is returned and no protocol
// appears.
ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryUiProbeProtocolGuid, &gProbe,
                               RegisterRecoveryStrings);
}
