// Landing one source's files, verified, on the recovery volume.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "recovery/acquire/RecoverySource.h"

namespace zk::recovery {

// For a source whose signature was accepted: writes recovery.mft and recovery.sig at the root
// of volume, then fetches every listed file (with retries for a network source of an
// application request), checks its digest, writes it and reads it back. Stops at the first
// failure, leaving what was written for the caller to wipe; an error is recorded as
// information-log event 2. A network source has the network prepared around the file
// downloads.
//   EFI_INVALID_PARAMETER   a missing argument, a manifest too large or without a line feed
//   EFI_NOT_FOUND           the volume root cannot be opened, or no entry is listed
//   EFI_SECURITY_VIOLATION  a path a manifest may not list (CheckManifestPath), before anything
//                           is fetched for it
//   ErrBadFileHash, ErrFileSave, ErrFileRead, ErrDownloadRetriesExhausted, or the status of
//   writing the manifest, of the network preparation, of creating a directory or of the
//   back-end
EFI_STATUS RetrieveSourceFiles(EFI_HANDLE volume, const RecoverySource* source, UINT32 requestType);

}  // namespace zk::recovery
