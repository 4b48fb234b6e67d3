// Progress and error screens: the progress callback of the fetch back-ends, status lines and the
// error screen at the end of a failed recovery.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// The file being fetched and the kind of its source (0 network, 1 embedded recovery device,
// 3 local drive), set by FetchFile before each fetch and read here. The name is owned by the
// fetcher; nullptr when there is none.
extern const CHAR16* gCurrentFileName;
extern UINT32 gCurrentSourceKind;

// Size of the status line buffer StatusMessage returns.
inline constexpr UINTN kStatusMessageSize = 512;

// The progress callback: redraws the progress screen when the whole second or the percentage
// changed since the last drawing. EFI_SUCCESS, or when a line could not be built (that drawing
// is skipped; the next call tries again) EFI_OUT_OF_RESOURCES, or EFI_NOT_FOUND for a text the
// strings lack.
EFI_STATUS ReportProgress(UINT64 total, UINT64 done);
// The same, in the form the download service calls back.
VOID EFIAPI ReportProgressCallback(UINT64 total, UINT64 done);

// "Execution Status: <text>" for status, as a new 512-byte pool string; nullptr without memory
// or without the status-line text.
CHAR16* StatusMessage(EFI_STATUS status);

// "File: " followed by the current file name as a new pool string; nullptr without a name.
CHAR16* CurrentFileLine();

// Shows the final status of a failed recovery with an Ok button; after exhausted download
// retries with Ok and Cancel, where Cancel ends the recovery (CancelRecovery with requestType).
void ShowErrorScreen(EFI_STATUS status, UINT32 requestType);

}  // namespace zk::recovery
