// A driver module built from the recovery driver's library whose entry installs this protocol,
// through which the download benchmark fetches a source's files with the driver's own network
// back-end, in a copy loaded fresh at every boot.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"

inline constexpr EFI_GUID gRecoveryFetchProbeProtocolGuid = {
    0x52091288, 0x5B74, 0x4BA3, {0x92, 0x4E, 0xCE, 0xDC, 0xC1, 0xBC, 0x93, 0x37}};

// NetworkFetch is the recovery library's function of the same name (recovery/acquire/
// FetchBackends.h); FreePool frees the buffer it returned.
struct RecoveryFetchProbeProtocol {
  EFI_STATUS(EFIAPI* NetworkFetch)
  (const CHAR16* url, VOID** buffer, UINT64* size, const UINT64* expectedSize, ProgressCallback progress);
  VOID(EFIAPI* FreePool)(VOID* buffer);
};
static_assert(offsetof(RecoveryFetchProbeProtocol, NetworkFetch) == 0);
static_assert(offsetof(RecoveryFetchProbeProtocol, FreePool) == 8);
static_assert(sizeof(RecoveryFetchProbeProtocol) == 16);
