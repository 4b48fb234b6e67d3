// Fetching one named file from a source through the back-end of its kind, and the counted,
// user-visible retries of network downloads.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Name is relative to the source root; *buffer receives a new pool buffer (NULL for an empty
// file), *size is in/out (in: the declared size, 0 when unknown). Sets CurrentFileName (a copy
// of name) and CurrentSourceKind for the progress and error screens. For the network the file
// URL is the download URL joined with name (name alone without a download URL).
// EFI_INVALID_PARAMETER for a missing argument or an unknown kind, EFI_OUT_OF_RESOURCES, or the
// back-end's status.
EFI_STATUS FetchFile(UINT32 kind, const CHAR16* name, void** buffer, UINT64* size);

// FetchFile with the retry settings of the configuration flags (delay in 5-minute units, the
// failures allowed in the boot, 0 = no limit; 5 minutes and 3 without the settings service).
// Each failure counts in DownloadFailureCount; with a delay the retry dialog counts it down
// first. ErrDownloadRetriesExhausted once the allowed failures are used up, then for every later
// call in the boot whatever its attempt gives (the buffer is not handed out then).
EFI_STATUS FetchFileWithRetry(UINT32 kind, const CHAR16* name, void** buffer, UINT64* size);

// Failed attempts of FetchFileWithRetry in this boot.
UINT32 DownloadFailureCount();

}  // namespace zk::recovery
