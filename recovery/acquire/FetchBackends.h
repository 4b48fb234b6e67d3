// The fetch back-ends, one per kind of source, all of the same shape: Name (for the network the
// full file URL, otherwise a path relative to the volume root), a new pool buffer the caller
// frees (NULL for an empty file and on failure), Size in/out (in: the declared size, 0 when
// unknown; out: the size delivered), a copy of the declared size, and the progress callback.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"

namespace zk::recovery {

inline constexpr UINT32 kSourceNetwork = 0;
inline constexpr UINT32 kSourceEmbeddedDevice = 1;
inline constexpr UINT32 kSourceLocalDrive = 3;

// Through the download service, with option 4 (the expected size) set to *expectedSize for the
// download and put back afterwards whatever the outcome. EFI_INVALID_PARAMETER, the locate
// status, EFI_OUT_OF_RESOURCES, or the first failing step's status (the service's own, as it is).
EFI_STATUS NetworkFetch(const CHAR16* url, void** buffer, UINT64* size, const UINT64* expectedSize,
                        ProgressCallback progress);

// From the embedded recovery device's file system; the incoming size is the largest accepted.
// Every failure is ErrBadFileHash.
EFI_STATUS EmbeddedDeviceFetch(const CHAR16* name, void** buffer, UINT64* size, const UINT64* expectedSize,
                               ProgressCallback progress);

// From the first volume labelled "LZ_AED" (case included) without ExcludedVolumeMarker; the
// incoming size is the largest accepted. Every failure is ErrBadFileHash.
EFI_STATUS LocalDriveFetch(const CHAR16* name, void** buffer, UINT64* size, const UINT64* expectedSize,
                           ProgressCallback progress);

}  // namespace zk::recovery
