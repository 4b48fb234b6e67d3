/*
 * Turns string identifiers or ready texts into the record lists that the firmware's dialog service
 * expects, and hands back the user's answer. The variadic forms collect their identifiers in
 * ShowDialogV and end in ShowDialog; message boxes, the progress screen and the code prompt build
 * their own lists and call their service directly. Before a call that waits for an answer,
 * typed-ahead keys are dropped and an ApplicationLevelGuard is set up. The dialog service, the
 * display claim service and the button captions are looked up on first use and then kept in
 * file-level variables. Texts and records belong to the calling function and are released when it
 * returns, so a service must be finished with them by then.
 */
#include "recovery/ui/Dialogs.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "recovery/core/Policy.h"
#include "recovery/ui/RecoveryStrings.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {
namespace {

DialogServiceProtocol* gDialogService = nullptr;
DisplayClaimProtocol* gDisplayClaim = nullptr;
EFI_HII_HANDLE gButtonCaptions = nullptr;

constexpr CHAR16 kEmptyText[] = u"";

// The message-box button table, in layout order: bit and ButtonCaptionStrings identifier.
struct ButtonEntry {
  UINT32 bit;
  EFI_STRING_ID caption;
};
// The order here fixes both the layout and the button positions. Example: a mask of 0x0C takes Yes
// and No, with Yes at position 0 and value 0x04, and No at position 1 and value 0x08.
constexpr ButtonEntry kButtonTable[] = {
    {kButtonOk, 2},     {kButtonYes, 4}, {kButtonContinue, 8}, {kButtonRetry, 6},
    {kButtonCancel, 3}, {kButtonNo, 5},  {kButtonAbort, 7},
};

// How often a message box is shown again while the service keeps answering with an error or
// with a value that is none of the buttons; then the box gives up with the last error.
constexpr UINTN kMaxChoiceAttempts = 16;

// Caches the service only after a successful lookup, so a call made before the service is
// installed fails without blocking later ones.
EFI_STATUS LocateDialogService(DialogServiceProtocol** service) {
  if (gDialogService == nullptr) {
    void* interface = nullptr;
    const EFI_STATUS status = gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, &interface);
    if (EFI_ERROR(status)) {
      return status;
    }
    gDialogService = static_cast<DialogServiceProtocol*>(interface);
  }
  *service = gDialogService;
  return EFI_SUCCESS;
}

// Owns a NULL-terminated array of pool records and the pool texts they point to.
template <typename Record>
class RecordList {
 public:
  // Allocates one slot more than there are records: three lines take four pointers. Add never
  // fills the last slot, which has to be null to end the list for the service.
  explicit RecordList(UINTN count) : count_(count), records_(AllocatePoolAs<Record*>((count + 1) * sizeof(Record*))) {}
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  // Frees the texts and records; the pointer array itself goes afterwards with records_. Null
  // slots are skipped, which matters when a builder returns early with the list half filled.
  ~RecordList() {
    if (!records_) {
      return;
    }
    for (UINTN i = 0; i < count_; ++i) {
      if (records_[i] != nullptr) {
        // Lists that point to kEmptyText or to the caller's strings must leave this off, since
        // those are not pool memory of this list.
        if (ownsTexts_) {
          FreePool(const_cast<CHAR16*>(TextOf(*records_[i])));
        }
        FreePool(records_[i]);
      }
    }
  }
  bool Valid() const { return static_cast<bool>(records_); }
  // Takes a fresh zeroed record for slot i; nullptr when memory runs out.
  Record* Add(UINTN i) {
    // The index is not checked, so it must be below the count given to the constructor. Filling a
    // slot twice would lose the first record.
    records_[i] = static_cast<Record*>(AllocateZeroPool(sizeof(Record)));
    return records_[i];
  }
  Record** Get() const { return records_.Get(); }
  // Texts set on the records are pool strings this list frees.
  void OwnTexts() { ownsTexts_ = true; }

 private:
  // One overload for each record type lets the destructor find the text although the field is
  // called Text in some records and Caption in another.
  static const CHAR16* TextOf(const DialogLineRecord& r) { return r.Text; }
  static const CHAR16* TextOf(const DialogButtonRecord& r) { return r.Caption; }
  static const CHAR16* TextOf(const DialogProgressRecord& r) { return r.Text; }

  UINTN count_;
  PoolPtr<Record*> records_;
  bool ownsTexts_ = false;
};

EFI_STATUS ShowDialogV(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                       UINT64* selected, UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag,
                       VaList args) {
  // The sum is limited to 64 because the identifiers are gathered in a fixed array of that size.
  if (lineCount == 0 || buttonCount == 0 || lineCount + buttonCount > 64) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STRING_ID ids[64];
  for (UINTN i = 0; i < lineCount + buttonCount; ++i) {
    // A 16-bit identifier is promoted to int when passed through the ellipsis, so it has to be
    // read as int and cut back. The caller must supply exactly lineCount + buttonCount
    // identifiers; a shorter list would be read past its end.
    ids[i] = static_cast<EFI_STRING_ID>(ZK_VA_ARG(args, int));
  }
  return ShowDialog(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown, countdownSeconds,
                    timeoutFlag, ids);
}

// A key typed before a prompt appears (an Enter during start-up) must not answer it.
void DiscardPendingKeys() {
  if (gST->ConIn == nullptr) {
    return;
  }
  EFI_INPUT_KEY key;
  // ReadKeyStroke does not wait: with no key left it returns EFI_NOT_READY, which ends the loop. A
  // device error ends it as well.
  while (!EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &key))) {
  }
}

// Looks for an already registered caption set before registering one, and keeps the handle for
// later boxes.
EFI_HII_HANDLE ButtonCaptions() {
  if (gButtonCaptions == nullptr) {
    gButtonCaptions = FindStringSet(kButtonCaptionStringsGuid);
    if (gButtonCaptions == nullptr &&
        EFI_ERROR(RegisterStringSet(ButtonCaptionStrings, kButtonCaptionStringsGuid, &gButtonCaptions))) {
      // Leaves the cache empty after a failed registration, so the next box tries again.
      gButtonCaptions = nullptr;
    }
  }
  return gButtonCaptions;
}

}  // namespace

EFI_STATUS ShowDialog(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton, UINT64* selected,
                      UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag, const EFI_STRING_ID* ids) {
  if (lineCount == 0 || buttonCount == 0 || selected == nullptr || ids == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DialogServiceProtocol* service = nullptr;
  // Reports every lookup failure as EFI_NOT_FOUND, whereas ShowChoiceBox passes on the status it
  // got.
  if (EFI_ERROR(LocateDialogService(&service))) {
    return EFI_NOT_FOUND;
  }
  RecordList<DialogLineRecord> lines(lineCount);
  RecordList<DialogButtonRecord> buttons(buttonCount);
  if (!lines.Valid() || !buttons.Valid()) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Set before the first text is fetched, so the early returns below also release the texts
  // gathered so far.
  lines.OwnTexts();
  buttons.OwnTexts();
  PoolPtr<CHAR16> title(GetRecoveryString(titleId));
  if (!title) {
    return EFI_NOT_FOUND;
  }
  for (UINTN i = 0; i < lineCount; ++i) {
    DialogLineRecord* line = lines.Add(i);
    if (line == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    line->Kind = DIALOG_LINE_TEXT;
    line->Attributes = 0;
    line->Text = GetRecoveryString(ids[i]);
    if (line->Text == nullptr) {
      return EFI_NOT_FOUND;
    }
  }
  for (UINTN i = 0; i < buttonCount; ++i) {
    DialogButtonRecord* button = buttons.Add(i);
    if (button == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Button identifiers follow the line identifiers: with three lines, the first button reads
    // ids[3].
    button->Caption = GetRecoveryString(ids[lineCount + i]);
    // The value is the position, which is why callers compare the answer with 0 for the first
    // button and not with an identifier.
    button->Value = i;
    if (button->Caption == nullptr) {
      return EFI_NOT_FOUND;
    }
  }
  // Done after all texts are ready, so keys typed while the lists were being built are dropped
  // too.
  DiscardPendingKeys();
  // The service waits for keys and its countdown, which firmware does only at TPL_APPLICATION;
  // prompts of the ready-to-boot handlers are called at TPL_CALLBACK.
  ApplicationLevelGuard level;
  return service->ShowMessage(title.Get(), 0, lines.Get(), buttons.Get(), 0, 1, 0, defaultButton, selected,
                              countdownShown, countdownSeconds, timeoutFlag);
}

EFI_STATUS ShowTimedNotice(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                           UINT64* selected, UINT8 countdownShown, UINT32 countdownSeconds, ...) {
  VaList args;
  ZK_VA_START(args, countdownSeconds);
  // The countdown is cut to its low 8 bits: 300 would become 44. Callers must stay within 255.
  const EFI_STATUS status = ShowDialogV(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown,
                                        static_cast<UINT8>(countdownSeconds), 1, args);
  ZK_VA_END(args);
  return status;
}

// The one variadic form that can carry a countdown above 255: 300 arrives as 300. The flag is
// still cut to 8 bits, so 256 would turn into 0.
EFI_STATUS ShowDialogLong(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                          UINT64* selected, UINT8 countdownShown, UINT16 countdownSeconds, UINT32 timeoutFlag, ...) {
  VaList args;
  ZK_VA_START(args, timeoutFlag);
  const EFI_STATUS status = ShowDialogV(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown,
                                        countdownSeconds, static_cast<UINT8>(timeoutFlag), args);
  ZK_VA_END(args);
  return status;
}

// Has the countdown narrowed to 8 bits by the parameter type itself, before this function runs.
EFI_STATUS ShowDialogShort(EFI_STRING_ID titleId, UINTN lineCount, UINTN buttonCount, UINT16 defaultButton,
                           UINT64* selected, UINT8 countdownShown, UINT8 countdownSeconds, UINT32 timeoutFlag, ...) {
  VaList args;
  ZK_VA_START(args, timeoutFlag);
  const EFI_STATUS status = ShowDialogV(titleId, lineCount, buttonCount, defaultButton, selected, countdownShown,
                                        countdownSeconds, static_cast<UINT8>(timeoutFlag), args);
  ZK_VA_END(args);
  return status;
}

EFI_STATUS ShowChoiceBox(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount, UINT32 buttonMask,
                         UINT64* selected) {
  const EFI_HII_HANDLE captions = ButtonCaptions();
  if (captions == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (lineCount == 0 || lines == nullptr || selected == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The buttons are counted first because a RecordList has a fixed size. Mask bits that are not in
  // the table are ignored.
  UINTN buttonCount = 0;
  for (const ButtonEntry& entry : kButtonTable) {
    buttonCount += (buttonMask & entry.bit) != 0 ? 1 : 0;
  }
  if (buttonCount == 0) {
    return EFI_INVALID_PARAMETER;  // Nothing could ever answer the box.
  }
  RecordList<DialogButtonRecord> buttons(buttonCount);
  if (!buttons.Valid()) {
    return EFI_OUT_OF_RESOURCES;
  }
  buttons.OwnTexts();
  UINT16 defaultButton = 0;
  UINTN next = 0;
  for (const ButtonEntry& entry : kButtonTable) {
    if ((buttonMask & entry.bit) == 0) {
      continue;
    }
    DialogButtonRecord* button = buttons.Add(next);
    if (button == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    button->Caption = GetHandleString(captions, entry.caption);
    // Here the value is the mask bit and not the position, so the answer can be checked against
    // buttonMask below.
    button->Value = entry.bit;
    if (button->Caption == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The default is a position in the list, not a bit. Ok leads the table and so gives 0, the
    // same as the starting value; the test would matter if the table were reordered.
    if (entry.bit == kButtonOk) {
      defaultButton = static_cast<UINT16>(next);
    }
    ++next;
  }
  DialogServiceProtocol* service = nullptr;
  const EFI_STATUS located = LocateDialogService(&service);
  if (EFI_ERROR(located)) {
    return located;
  }
  // The texts, then one empty line.
  RecordList<DialogLineRecord> records(lineCount + 1);
  if (!records.Valid()) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Runs one step past the caller's lines to add the empty one; lines[i] is not read for that
  // step. A null entry among the lines also becomes an empty row.
  for (UINTN i = 0; i <= lineCount; ++i) {
    DialogLineRecord* line = records.Add(i);
    if (line == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    line->Kind = DIALOG_LINE_TEXT;
    line->Text = i < lineCount && lines[i] != nullptr ? lines[i] : kEmptyText;
  }
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINTN attempt = 0; attempt < kMaxChoiceAttempts; ++attempt) {
    DiscardPendingKeys();
    // Starts each attempt at 0, which is no button's bit, so a service that reports success
    // without storing an answer is not taken for a choice.
    UINT64 value = 0;
    ApplicationLevelGuard level;  // as for ShowDialog
    status = service->ShowChoice(title, 0, records.Get(), buttons.Get(), 0, 0, 1, defaultButton, &value, 1, 30);
    // Escape and a run-out countdown are answers, not failures, so they end the box at once and
    // leave *selected untouched.
    if (status == EFI_ABORTED || status == EFI_TIMEOUT) {
      return status;
    }
    if (status == EFI_SUCCESS) {
      for (const ButtonEntry& entry : kButtonTable) {
        // The bit must have been offered as well as known: 0x08 is rejected when the mask holds
        // only Ok and Cancel.
        if ((buttonMask & entry.bit) != 0 && value == entry.bit) {
          *selected = value;
          return EFI_SUCCESS;
        }
      }
      // Replaces the success status, so that running out of attempts cannot return EFI_SUCCESS
      // without a choice.
      status = EFI_DEVICE_ERROR;  // None of the buttons: show the box again.
    }
  }
  return status;
}

// The array length in the parameter is not enforced by the language: lines must point to at least
// three entries, though each may be null.
EFI_STATUS ShowProgressScreen(const CHAR16* title, const CHAR16* const lines[3], UINT8 percent) {
  if (title == nullptr || lines == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DialogServiceProtocol* service = nullptr;
  const EFI_STATUS located = LocateDialogService(&service);
  if (EFI_ERROR(located)) {
    return located;
  }
  // Neither list owns its texts, since they are the caller's strings or kEmptyText.
  RecordList<DialogLineRecord> records(3);
  RecordList<DialogProgressRecord> progress(1);
  if (!records.Valid() || !progress.Valid()) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < 3; ++i) {
    DialogLineRecord* line = records.Add(i);
    if (line == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    line->Kind = DIALOG_LINE_TEXT;
    line->Text = lines[i] != nullptr ? lines[i] : kEmptyText;
  }
  DialogProgressRecord* bar = progress.Add(0);
  if (bar == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  bar->Kind = 0;
  bar->Text = kEmptyText;
  // Values above 100 are held at 100, so 130 shows a full bar.
  bar->Percent = percent > 100 ? 100 : percent;
  return service->ShowProgress(title, 0, records.Get(), progress.Get());
}

BOOLEAN PromptForConfirmationCode(BOOLEAN skipWhenUnattended, EFI_STRING_ID titleId, EFI_STRING_ID promptId,
                                  UINT64 context, UINT8 flag, UINTN lineCount, const EFI_STRING_ID* ids) {
  if (lineCount == 0 || ids == nullptr) {
    return FALSE;
  }
  // Comes before the service lookup, so an unattended run gets TRUE even without a prompt service.
  // The check for missing lines comes earlier still and gives FALSE.
  if (skipWhenUnattended && IsUnattendedMode()) {
    return TRUE;
  }
  void* interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gConfirmationPromptProtocolGuid, nullptr, &interface))) {
    return FALSE;
  }
  auto* prompt = static_cast<ConfirmationPromptProtocol*>(interface);
  PoolPtr<CHAR16*> texts(AllocatePoolAs<CHAR16*>((lineCount + 1) * sizeof(CHAR16*)));
  if (!texts) {
    return FALSE;
  }
  // Goes through all lineCount slots, so no return may be added between this guard and the loop
  // that fills them.
  ScopeGuard freeTexts([&] {
    for (UINTN i = 0; i < lineCount; ++i) {
      FreePool(texts[i]);
    }
  });
  PoolPtr<CHAR16> title(GetRecoveryString(titleId));
  PoolPtr<CHAR16> promptText(GetRecoveryString(promptId));
  bool complete = title && promptText;
  // Carries on after a failed text, so that each slot has been written before the guard runs.
  for (UINTN i = 0; i < lineCount; ++i) {
    texts[i] = GetRecoveryString(ids[i]);
    complete = complete && texts[i] != nullptr;
  }
  // A destructive action is never confirmed on a prompt that lacks any of its warnings.
  if (!complete) {
    return FALSE;
  }
  // Claimed only after the last early return, so those paths need no matching release.
  ClaimDisplay();
  DiscardPendingKeys();
  EFI_STATUS status = EFI_NOT_STARTED;
  {
    // The inner block ends the guard before the display is released.
    ApplicationLevelGuard level;  // as for ShowDialog
    status = prompt->PromptForCode(title.Get(), texts.Get(), lineCount, promptText.Get(), 4, 1, 0, context, flag, 1);
  }
  ReleaseDisplay();
  // Anything other than EFI_SUCCESS, warnings included, counts as not confirmed.
  return status == EFI_SUCCESS ? TRUE : FALSE;
}

// Does nothing when the service is missing and looks for it again next time. ReleaseDisplay passes
// the same GUID, so the two calls name the same holder.
void ClaimDisplay() {
  if (gDisplayClaim == nullptr) {
    void* interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gDisplayClaimProtocolGuid, nullptr, &interface))) {
      return;
    }
    gDisplayClaim = static_cast<DisplayClaimProtocol*>(interface);
  }
  gDisplayClaim->ClaimDisplay(&kRecoveryUiStringsGuid);
}

// Does its own lookup, so it does not depend on an earlier ClaimDisplay having found the service.
void ReleaseDisplay() {
  if (gDisplayClaim == nullptr) {
    void* interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gDisplayClaimProtocolGuid, nullptr, &interface))) {
      return;
    }
    gDisplayClaim = static_cast<DisplayClaimProtocol*>(interface);
  }
  gDisplayClaim->ReleaseDisplay(&kRecoveryUiStringsGuid);
}

EFI_STATUS ShowNoUefiBootOptionNotice(UINT32 variant) {
  EFI_STRING_ID advice = 15;
  EFI_STRING_ID button = 15;
  if (variant == 0) {
    advice = 17;
    button = 19;
  } else if (variant == 1) {
    advice = 18;
    button = 12;
  }
  // Starts at a value that is no button position, so an answer that was never stored cannot pass
  // for the first button and cause a reset.
  UINT64 chosen = ~0ull;
  ClaimDisplay();
  // Title 2, three lines and one button. For variant 0 the lines are 16, 17 and 15 and the button
  // is 19.
  const EFI_STATUS status = ShowDialogShort(2, 3, 1, 0, &chosen, 0, 0, 0, 16, advice, 15, button);
  // Must come before the reset below, because ResetSystem does not return.
  ReleaseDisplay();
  if (status == EFI_SUCCESS && variant == 0 && chosen == 0) {
    gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
  return status;
}

}  // namespace zk::recovery
