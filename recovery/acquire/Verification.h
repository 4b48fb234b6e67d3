// What makes a source trustworthy: the manifest's signature and each file's SHA-256 digest,
// both checked by the firmware's crypto service.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Checks signature over the manifest bytes, exactly as fetched, with the 256-byte key. Key and
// signature are each tried as stored and byte-reversed (the service may expect either order).
// EFI_SUCCESS, or ErrBadManifestSignature for every failure: no crypto service or no Verify,
// a missing argument, no memory for the reversed copies, no combination accepted.
EFI_STATUS VerifyManifestSignature(const UINT8* manifest, UINTN manifestLength, const UINT8* signature,
                                   UINTN signatureLength, const UINT8* key);

// Compares the SHA-256 of the data with the 32-byte expected digest.
// EFI_SUCCESS; EFI_SECURITY_VIOLATION when they differ; EFI_INVALID_PARAMETER for a missing
// digest, or data missing with a length; EFI_NOT_FOUND without a crypto service or Hash; the
// hashing error as it is.
EFI_STATUS CheckFileDigest(const void* data, UINTN dataLength, const UINT8* expectedDigest);

}  // namespace zk::recovery
