/*
 * Fetches one named file through the back-end of its source kind, and wraps that in a loop that
 * retries failures up to a limit. A fetch first records the file name and kind in globals, then
 * runs the back-end with the shared progress callback. The retry loop reads its settings once,
 * calls the single fetch, and waits in a dialog between attempts when a delay is configured. Its
 * failure counter outlives the call, so the limit covers all files together and not each one.
 */
#include "recovery/acquire/FileFetch.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "recovery/acquire/FetchBackends.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryConfig.h"
#include "recovery/ui/Dialogs.h"
#include "recovery/ui/ProgressScreen.h"

namespace zk::recovery {
namespace {

constexpr EFI_STRING_ID kStrRetryTitle = 20;
constexpr EFI_STRING_ID kStrRetryNotice = 34;
constexpr EFI_STRING_ID kStrRetryNow = 35;
constexpr UINT32 kDefaultDelayUnits = 1;  // 5 minutes
constexpr UINT32 kDefaultAllowedFailures = 3;
constexpr UINT32 kMinutesPerDelayUnit = 5;

// Only FetchFileWithRetry raises this, and nothing here resets it; failures of a direct FetchFile
// call are not counted.
UINT32 gDownloadFailureCount = 0;
CHAR16* gFileNameCopy = nullptr;

EFI_STATUS SetCurrentFile(const CHAR16* name, UINT32 kind) {
  // The old copy goes before name is read, so name must not point into it, as gCurrentFileName
  // does. If the new copy fails, both pointers become NULL and none is left on freed memory.
  FreePool(gFileNameCopy);
  gFileNameCopy = static_cast<CHAR16*>(AllocateCopyPool((StrLen(name) + 1) * sizeof(CHAR16), name));
  gCurrentFileName = gFileNameCopy;
  gCurrentSourceKind = kind;
  return gFileNameCopy == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// A URL that may carry credentials: wiped before it goes back to the pool.
void FreeUrl(CHAR16* url) {
  if (url != nullptr) {
    SecureZeroMem(url, StrLen(url) * sizeof(CHAR16));
    FreePool(url);
  }
}

struct RetrySettings {
  UINT32 delayMinutes;
  UINT32 allowedFailures;  // 0 = no limit
};

RetrySettings ReadRetrySettings() {
  RecoveryFlagsBlock block{};
  if (EFI_ERROR(GetRecoveryConfigFlags(&block))) {
    return {kDefaultDelayUnits * kMinutesPerDelayUnit, kDefaultAllowedFailures};
  }
  // The two bytes form a little-endian value: 0x34 and 0x12 give 0x1234.
  const UINT32 bits = block.Bits[0] | (static_cast<UINT32>(block.Bits[1]) << 8);
  // Each field is masked, then shifted down. A delay field of 2 gives 10 minutes, and 0 gives
  // retries without a dialog.
  return {((bits & RECOVERY_CONFIG_RETRY_DELAY_MASK) >> RECOVERY_CONFIG_RETRY_DELAY_SHIFT) * kMinutesPerDelayUnit,
          (bits & RECOVERY_CONFIG_FAILURES_MASK) >> RECOVERY_CONFIG_FAILURES_SHIFT};
}

bool IsKnownKind(UINT32 kind) {
  return kind == kSourceNetwork || kind == kSourceEmbeddedDevice || kind == kSourceLocalDrive;
}

bool Exhausted(const RetrySettings& retry) {
  // With a limit of 3, counts 0 to 2 leave room for another attempt and 3 does not.
  return retry.allowedFailures != 0 && gDownloadFailureCount >= retry.allowedFailures;
}

}  // namespace

UINT32 DownloadFailureCount() { return gDownloadFailureCount; }

EFI_STATUS FetchFile(UINT32 kind, const CHAR16* name, void** buffer, UINT64* size) {
  if (name == nullptr || buffer == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The size is in/out, so the declared value is kept apart from the one the back-end may
  // overwrite.
  const UINT64 expected = *size;
  if (!IsKnownKind(kind)) {
    return EFI_INVALID_PARAMETER;
  }
  // This must come before the back-end runs, because progress is reported while the file is being
  // read.
  EFI_STATUS status = SetCurrentFile(name, kind);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (kind == kSourceEmbeddedDevice) {
    return EmbeddedDeviceFetch(name, buffer, size, &expected, ReportProgressCallback);
  }
  if (kind == kSourceLocalDrive) {
    return LocalDriveFetch(name, buffer, size, &expected, ReportProgressCallback);
  }
  CHAR16* url = JoinPath(DownloadUrl(), name);
  if (url == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = NetworkFetch(url, buffer, size, &expected, ReportProgressCallback);
  // The URL is released before the status is returned, so a failed download wipes it as well.
  FreeUrl(url);
  return status;
}

EFI_STATUS FetchFileWithRetry(UINT32 kind, const CHAR16* name, void** buffer, UINT64* size) {
  // Not a download that could fail and be retried.
  if (name == nullptr || buffer == nullptr || size == nullptr || !IsKnownKind(kind)) {
    return EFI_INVALID_PARAMETER;
  }
  const RetrySettings retry = ReadRetrySettings();
  const UINT64 expected = *size;
  while (true) {
    *size = expected;
    const EFI_STATUS status = FetchFile(kind, name, buffer, size);
    if (!EFI_ERROR(status)) {
      // A success can still meet a used-up limit, from failures in earlier calls. The buffer is
      // then freed here, since the caller gets an error and would not free it.
      if (!Exhausted(retry)) {
        return EFI_SUCCESS;
      }
      FreePool(*buffer);
      *buffer = nullptr;
      return ErrDownloadRetriesExhausted;
    }
    ++gDownloadFailureCount;
    // With a limit of 3 and a fresh counter, the first two failures lead to another attempt and
    // the third returns here, without a last dialog.
    if (Exhausted(retry)) {
      return ErrDownloadRetriesExhausted;
    }
    // Otherwise the dialog gets the delay in seconds, 300 for the default 5 minutes. With neither
    // a delay nor a limit, only a success ends the loop.
    if (retry.delayMinutes == 0) {
      continue;
    }
    // Whatever the answer (Retry Now, the countdown's end, Escape), the download is tried again.
    UINT64 selected = 0;
    (void)ShowDialogLong(kStrRetryTitle, 1, 1, 0, &selected, 1, static_cast<UINT16>(retry.delayMinutes * 60), 0,
                         kStrRetryNotice, kStrRetryNow);
  }
}

}  // namespace zk::recovery
