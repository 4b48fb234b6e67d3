/*
 * Checks a manifest's signature and a file's digest through the crypto protocol held in
 * gRecoveryServices. VerifyManifestSignature tries the key and signature as given, then the
 * byte-reversed combinations, and succeeds on the first one the service accepts. CheckFileDigest
 * stands apart from it and compares a freshly computed SHA-256 with the expected one. Both test
 * that the service and the function they need are present before calling it.
 */
#include "recovery/acquire/Verification.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/RecoveryCryptoProtocol.h"
#include "recovery/core/RecoveryLibrary.h"

namespace zk::recovery {
namespace {

// The service takes arrays of chunks, so the manifest goes in as a single one. The key has no
// length argument: it must point to RECOVERY_KEY_SIZE readable bytes.
bool Verify(const UINT8* manifest, UINTN manifestLength, const UINT8* key, const UINT8* signature,
            UINTN signatureLength) {
  const VOID* data[] = {manifest};
  const UINTN lengths[] = {manifestLength};
  return !EFI_ERROR(gRecoveryServices.Crypto->Verify(data, lengths, 1, key, RECOVERY_KEY_SIZE, signature,
                                                     signatureLength, RECOVERY_HASH_SHA256));
}

// The bytes 01 02 03 become 03 02 01. An empty pointer means the allocation failed, which the
// caller must test before use.
PoolPtr<UINT8> ReversedCopy(const UINT8* bytes, UINTN length) {
  PoolPtr<UINT8> copy(static_cast<UINT8*>(AllocatePool(length)));
  if (copy) {
    for (UINTN i = 0; i < length; ++i) {
      copy[i] = bytes[length - 1 - i];
    }
  }
  return copy;
}

}  // namespace

EFI_STATUS VerifyManifestSignature(const UINT8* manifest, UINTN manifestLength, const UINT8* signature,
                                   UINTN signatureLength, const UINT8* key) {
  if (gRecoveryServices.Crypto == nullptr || gRecoveryServices.Crypto->Verify == nullptr || manifest == nullptr ||
      signature == nullptr || signatureLength == 0 || key == nullptr) {
    return ErrBadManifestSignature;
  }
  // Trying the stored order first means that the usual match needs no allocation.
  if (Verify(manifest, manifestLength, key, signature, signatureLength)) {
    return EFI_SUCCESS;
  }
  PoolPtr<UINT8> reversedKey = ReversedCopy(key, RECOVERY_KEY_SIZE);
  PoolPtr<UINT8> reversedSignature = ReversedCopy(signature, signatureLength);
  if (!reversedKey || !reversedSignature) {
    return ErrBadManifestSignature;
  }
  // These are the three remaining combinations, and the || stops at the first one accepted.
  const bool accepted = Verify(manifest, manifestLength, reversedKey.Get(), reversedSignature.Get(), signatureLength) ||
                        Verify(manifest, manifestLength, key, reversedSignature.Get(), signatureLength) ||
                        Verify(manifest, manifestLength, reversedKey.Get(), signature, signatureLength);
  return accepted ? EFI_SUCCESS : ErrBadManifestSignature;
}

EFI_STATUS CheckFileDigest(const void* data, UINTN dataLength, const UINT8* expectedDigest) {
  if (expectedDigest == nullptr || (data == nullptr && dataLength != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gRecoveryServices.Crypto == nullptr || gRecoveryServices.Crypto->Hash == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT8 digest[RECOVERY_SHA256_SIZE] = {};
  // The size is passed by pointer, so it must hold the buffer's capacity before the call.
  UINTN digestSize = sizeof(digest);
  const EFI_STATUS status =
      gRecoveryServices.Crypto->Hash(RECOVERY_HASH_SHA256, data, dataLength, digest, &digestSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  return CompareMem(digest, expectedDigest, sizeof(digest)) == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

}  // namespace zk::recovery
