// The firmware's crypto service: signature verification and hashing. No interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gRecoveryCryptoProtocolGuid = {
    0xEBE5F44E, 0xBE74, 0x4A52, {0x96, 0xBE, 0xA0, 0xB9, 0xDF, 0x0A, 0xD0, 0x50}};

#define RECOVERY_HASH_SHA256 2u
#define RECOVERY_SHA256_SIZE 32u
#define RECOVERY_KEY_SIZE 256u

// Verifies Signature over the concatenation of Count data buffers with the public Key;
// EFI_SUCCESS means valid.
typedef EFI_STATUS(EFIAPI* RECOVERY_CRYPTO_VERIFY)(const VOID* const* DataList, const UINTN* LengthList, UINTN Count,
                                                   const UINT8* Key, UINTN KeySize, const UINT8* Signature,
                                                   UINTN SignatureLength, UINTN HashAlgorithm);
// DigestSize is in/out: the buffer's size, then the digest's.
typedef EFI_STATUS(EFIAPI* RECOVERY_CRYPTO_HASH)(UINTN HashAlgorithm, const VOID* Data, UINTN Length, UINT8* Digest,
                                                 UINTN* DigestSize);

struct RecoveryCryptoProtocol {
  ZK_RESERVED_SLOT Reserved0;
  RECOVERY_CRYPTO_VERIFY Verify;
  RECOVERY_CRYPTO_HASH Hash;
};
ZK_VENDOR_SLOT(RecoveryCryptoProtocol, Verify, 1);
ZK_VENDOR_SLOT(RecoveryCryptoProtocol, Hash, 2);
