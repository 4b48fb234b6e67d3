// A test driver built from the recovery driver's library: its entry runs the library start-up
// and registers the recovery strings as the driver does, then installs this protocol, through
// which tests call the acquisition operations (verification, fetching, retrieval) of a freshly
// loaded copy. Every boot loads it anew, so the download failure count starts at zero.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gRecoveryAcquireProbeProtocolGuid = {
    0x4B0E6A2D, 0x1F37, 0x4C8E, {0xA2, 0x5D, 0x63, 0x9C, 0x0B, 0x7E, 0x14, 0xF1}};

struct RecoveryAcquireProbeProtocol {
  EFI_STATUS(EFIAPI* VerifyManifestSignature)
  (const UINT8* manifest, UINTN manifestLength, const UINT8* signature, UINTN signatureLength, const UINT8* key);
  EFI_STATUS(EFIAPI* CheckFileDigest)(const VOID* data, UINTN length, const UINT8* digest);
  VOID(EFIAPI* FreePool)(VOID* buffer);
};
