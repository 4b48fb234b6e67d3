#include "recovery/ui/ProgressScreen.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Hardware.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"
#include "recovery/core/CancelRecovery.h"
#include "recovery/core/DriverState.h"
#include "recovery/ui/Dialogs.h"
#include "recovery/ui/RecoveryStrings.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {

const CHAR16* gCurrentFileName = nullptr;
UINT32 gCurrentSourceKind = 4;

namespace {

constexpr UINT32 kSourceNetwork = 0;
constexpr UINT32 kSourceEmbeddedDevice = 1;

// RecoveryUiStrings identifiers of the screens.
constexpr EFI_STRING_ID kStrProgressTitle = 37;
constexpr EFI_STRING_ID kStrHeadingNetwork = 38;
constexpr EFI_STRING_ID kStrWaiting = 39;
constexpr EFI_STRING_ID kStrDownloading = 40;
constexpr EFI_STRING_ID kStrSuccess = 41;
constexpr EFI_STRING_ID kStrUnsupported = 42;
constexpr EFI_STRING_ID kStrAborted = 43;
constexpr EFI_STRING_ID kStrStatusLine = 44;
constexpr EFI_STRING_ID kStrInternalError = 45;
constexpr EFI_STRING_ID kStrUnknownError = 46;
constexpr EFI_STRING_ID kStrHeadingEmbedded = 60;
constexpr EFI_STRING_ID kStrHeadingLocal = 61;
constexpr EFI_STRING_ID kStrCopying = 62;
constexpr EFI_STRING_ID kStrFailedTitle = 26;
constexpr EFI_STRING_ID kStrRetriesExhaustedChoice = 36;

constexpr EFI_STATUS kOwnErrorBits = 0xC300000000000000ULL;
constexpr EFI_STATUS kDownloadStatusBits = 0xC000000000010000ULL;

// Text of each own error value 0xC3..01 to 0xC3..12, by its low byte.
constexpr EFI_STRING_ID kOwnErrorText[] = {
    0,  47, 48, 49, 50, 51, 52, 53, 54, 55,  // 0x00 to 0x09
    56, 57, 58, 59, 63, 64, 66, 65, 67,      // 0x0A to 0x12
};

constexpr CHAR16 kEmptyText[] = u"";

// The progress screen's state for the whole boot.
UINT64 gLastSeconds = 0;
UINT8 gLastPercent = 0;
UINT8 gDotCount = 0;
// Texts kept from the first call for a file until the call that reports its end, and the file
// (name and source kind) they were fetched for: a file that failed part-way never reports its
// end, and the next one must not show its source's heading.
CHAR16* gTitle = nullptr;
CHAR16* gHeading = nullptr;
CHAR16* gWaiting = nullptr;
CHAR16* gAction = nullptr;
CHAR16* gKeptForName = nullptr;
UINT32 gKeptForKind = 4;

void FreeKept(CHAR16** text) {
  FreePool(*text);
  *text = nullptr;
}

// The end of a file: its next file fetches the texts for its own kind.
void FreeKeptTexts() {
  FreeKept(&gTitle);
  FreeKept(&gHeading);
  FreeKept(&gWaiting);
  FreeKept(&gAction);
  FreeKept(&gKeptForName);
}

bool SameName(const CHAR16* a, const CHAR16* b) {
  return a == nullptr || b == nullptr ? a == b : StrCmp(a, b) == 0;
}

// Drops texts fetched for another file and notes the current one. Without memory for the note
// the texts are dropped at every call, which costs fetches but never shows stale ones.
void KeepTextsForCurrentFile() {
  const bool kept = gTitle != nullptr || gHeading != nullptr || gWaiting != nullptr || gAction != nullptr;
  if (kept && gKeptForKind == gCurrentSourceKind && SameName(gKeptForName, gCurrentFileName)) {
    return;
  }
  FreeKeptTexts();
  gKeptForName = gCurrentFileName != nullptr ? StrDuplicate(gCurrentFileName) : nullptr;
  gKeptForKind = gCurrentFileName != nullptr && gKeptForName == nullptr ? ~0u : gCurrentSourceKind;
}

void Keep(CHAR16** text, EFI_STRING_ID id) {
  if (*text == nullptr) {
    *text = GetPackageString(kRecoveryUiStringsGuid, id);
  }
}

UINT8 Percentage(UINT64 total, UINT64 done) {
  if (total == 0) {
    return 0;
  }
  // A service that reports more than the total is at 100 %; this also keeps total / 100 below
  // from being 0.
  if (done >= total) {
    return 100;
  }
  // Sizes beyond 2^64 / 100 bytes lose the last digits of precision instead of overflowing.
  const UINT64 scaled = done <= ~0ull / 100 ? done * 100 / total : done / (total / 100);
  return static_cast<UINT8>(scaled > 100 ? 100 : scaled);
}

UINT64 WholeSeconds() { return gTscTicksPerSecond == 0 ? 0 : ReadTsc() / gTscTicksPerSecond; }

// The status's text before it goes into the status line; a new pool string or nullptr.
CHAR16* StatusText(EFI_STATUS status) {
  if (status == EFI_SUCCESS) {
    return GetPackageString(kRecoveryUiStringsGuid, kStrSuccess);
  }
  if (EFI_ERROR(status) && status < EFI_OEM_BITS) {
    if (status == EFI_UNSUPPORTED) {
      return GetPackageString(kRecoveryUiStringsGuid, kStrUnsupported);
    }
    if (status == EFI_ABORTED) {
      return GetPackageString(kRecoveryUiStringsGuid, kStrAborted);
    }
    return nullptr;
  }
  if ((status & kOwnErrorBits) == kOwnErrorBits) {
    const UINT64 low = status & ~kOwnErrorBits;
    if (low >= 1 && low < CountOf(kOwnErrorText)) {
      return GetPackageString(kRecoveryUiStringsGuid, kOwnErrorText[low]);
    }
    PoolPtr<CHAR16> format(GetPackageString(kRecoveryUiStringsGuid, kStrUnknownError));
    PoolPtr<CHAR16> text(static_cast<CHAR16*>(AllocateZeroPool(kStatusMessageSize)));
    if (!format || !text) {
      return nullptr;
    }
    UnicodeSPrint(text.Get(), kStatusMessageSize, format.Get(), status);
    return text.Release();
  }
  if ((status & kDownloadStatusBits) == kDownloadStatusBits) {
    void* interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gRecoveryDownloadProtocolGuid, nullptr, &interface))) {
      return nullptr;
    }
    CHAR16* text = nullptr;
    if (EFI_ERROR(static_cast<RecoveryDownloadProtocol*>(interface)->GetStatusText(status, &text))) {
      FreePool(text);
      return nullptr;
    }
    return text;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS ReportProgress(UINT64 total, UINT64 done) {
  const UINT8 percent = Percentage(total, done);
  const UINT64 seconds = WholeSeconds();
  if (seconds == gLastSeconds && percent == gLastPercent) {
    // Not drawn, but the file still ends here.
    if (done == total) {
      FreeKeptTexts();
    }
    return EFI_SUCCESS;
  }
  KeepTextsForCurrentFile();
  const bool network = gCurrentSourceKind == kSourceNetwork;
  Keep(&gTitle, kStrProgressTitle);
  Keep(&gHeading, network                                       ? kStrHeadingNetwork
                  : gCurrentSourceKind == kSourceEmbeddedDevice ? kStrHeadingEmbedded
                                                                : kStrHeadingLocal);
  Keep(&gWaiting, kStrWaiting);
  Keep(&gAction, network ? kStrDownloading : kStrCopying);

  EFI_STATUS status = EFI_SUCCESS;
  PoolPtr<CHAR16> heading(StrDuplicate(gHeading != nullptr ? gHeading : kEmptyText));
  PoolPtr<CHAR16> waiting;
  PoolPtr<CHAR16> action;
  if (gWaiting != nullptr && gAction != nullptr) {
    static constexpr const CHAR16* kDots[] = {u"", u".", u"..", u"..."};
    waiting.Reset(PoolPrint(u"%s%s", gWaiting, kDots[gDotCount & 3]));
    if (seconds != gLastSeconds) {
      gDotCount = static_cast<UINT8>((gDotCount + 1) & 3);
    }
    action.Reset(gCurrentFileName != nullptr ? PoolPrint(u"%s \"%s\" (%d%%)", gAction, gCurrentFileName, percent)
                                             : PoolPrint(u"%s (%d%%)", gAction, percent));
  }
  if (waiting && action && heading && gTitle != nullptr) {
    const CHAR16* const lines[3] = {heading.Get(), waiting.Get(), action.Get()};
    ShowProgressScreen(gTitle, lines, percent);
    gLastSeconds = seconds;
    gLastPercent = percent;
  } else {
    // A text the package lacks skips the drawing as a lack of memory does; the next call
    // tries again.
    status = gTitle == nullptr || gWaiting == nullptr || gAction == nullptr ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  if (done == total) {
    FreeKeptTexts();
  }
  return status;
}

VOID EFIAPI ReportProgressCallback(UINT64 total, UINT64 done) { ReportProgress(total, done); }

CHAR16* StatusMessage(EFI_STATUS status) {
  PoolPtr<CHAR16> text(StatusText(status));
  if (!text) {
    PoolPtr<CHAR16> format(GetPackageString(kRecoveryUiStringsGuid, kStrInternalError));
    text.Reset(static_cast<CHAR16*>(AllocateZeroPool(kStatusMessageSize)));
    if (format && text) {
      UnicodeSPrint(text.Get(), kStatusMessageSize, format.Get(), status);
    }
  }
  PoolPtr<CHAR16> line(GetPackageString(kRecoveryUiStringsGuid, kStrStatusLine));
  PoolPtr<CHAR16> message(static_cast<CHAR16*>(AllocateZeroPool(kStatusMessageSize)));
  if (!line || !message) {
    return nullptr;
  }
  UnicodeSPrint(message.Get(), kStatusMessageSize, line.Get(), text ? text.Get() : kEmptyText);
  return message.Release();
}

CHAR16* CurrentFileLine() {
  if (gCurrentFileName == nullptr) {
    return nullptr;
  }
  static constexpr CHAR16 kPrefix[] = u"File: ";
  const UINTN size = (CountOf(kPrefix) - 1 + StrLen(gCurrentFileName) + 1) * sizeof(CHAR16);
  CHAR16* line = static_cast<CHAR16*>(AllocateZeroPool(size));
  if (line != nullptr) {
    UnicodeSPrint(line, size, u"%s%s", kPrefix, gCurrentFileName);
  }
  return line;
}

void ShowErrorScreen(EFI_STATUS status, UINT32 requestType) {
  PoolPtr<CHAR16> title(GetPackageString(kRecoveryUiStringsGuid, kStrFailedTitle));
  PoolPtr<CHAR16> first(StatusMessage(status));
  PoolPtr<CHAR16> second;
  if (status >= ErrBadFileHash && status <= ErrFileCopy) {
    second.Reset(CurrentFileLine());
  }
  PoolPtr<CHAR16> choice;
  if (status == ErrDownloadRetriesExhausted) {
    choice.Reset(GetPackageString(kRecoveryUiStringsGuid, kStrRetriesExhaustedChoice));
  }
  const CHAR16* lines[3];
  UINTN count = 0;
  const CHAR16* const candidates[] = {first.Get(), second.Get(), choice.Get()};
  for (const CHAR16* line : candidates) {
    if (line != nullptr) {
      lines[count++] = line;
    }
  }
  if (count == 0) {
    return;
  }
  const CHAR16* shownTitle = title ? title.Get() : kEmptyText;
  UINT64 selected = 0;
  if (status == ErrDownloadRetriesExhausted) {
    if (ShowChoiceBox(shownTitle, lines, count, kButtonOk | kButtonCancel, &selected) == EFI_SUCCESS &&
        selected == kButtonCancel) {
      CancelRecovery(requestType);
    }
    return;
  }
  ShowChoiceBox(shownTitle, lines, count, kButtonOk, &selected);
}

}  // namespace zk::recovery
