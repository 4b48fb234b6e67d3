// A driver module built from the recovery driver's library whose entry runs the library start-up
// and installs this protocol, through which zkemu image applies a recovery's checks of a
// source's files with the driver's own code: the manifest path rules, the manifest signature and
// the file digests (with the crypto service the driver found), in a copy loaded fresh at every
// boot.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

inline constexpr EFI_GUID gRecoveryVerificationProbeProtocolGuid = {
    0x549BF48C, 0x7A3D, 0x4CB4, {0xA6, 0xC7, 0x51, 0x4D, 0xF0, 0x76, 0x21, 0x8E}};

// Each slot is the recovery library's function of the same name (recovery/acquire/VolumePaths.h,
// recovery/acquire/Verification.h); IsProtectedPath checks against the driver's own list of
// protected directories.
struct RecoveryVerificationProbeProtocol {
  EFI_STATUS(EFIAPI* CheckManifestPath)(const CHAR16* path);
  BOOLEAN(EFIAPI* IsProtectedPath)(const CHAR16* path);
  EFI_STATUS(EFIAPI* VerifyManifestSignature)
  (const UINT8* manifest, UINTN manifestLength, const UINT8* signature, UINTN signatureLength, const UINT8* key);
  EFI_STATUS(EFIAPI* CheckFileDigest)(const VOID* data, UINTN dataLength, const UINT8* expectedDigest);
};
static_assert(offsetof(RecoveryVerificationProbeProtocol, CheckManifestPath) == 0);
static_assert(offsetof(RecoveryVerificationProbeProtocol, IsProtectedPath) == 8);
static_assert(offsetof(RecoveryVerificationProbeProtocol, VerifyManifestSignature) == 16);
static_assert(offsetof(RecoveryVerificationProbeProtocol, CheckFileDigest) == 24);
static_assert(sizeof(RecoveryVerificationProbeProtocol) == 32);
