// A test driver built from the recovery driver's library: its entry runs the library start-up
// and registers the recovery strings as the driver does, then installs this protocol, through
// which tests call the acquisition operations (verification, fetching, retrieval) of a freshly
// loaded copy. Every boot loads it anew, so the download failure count starts at zero.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"
#include "recovery/acquire/RecoverySource.h"

inline constexpr EFI_GUID gRecoveryAcquireProbeProtocolGuid = {
    0x4B0E6A2D, 0x1F37, 0x4C8E, {0xA2, 0x5D, 0x63, 0x9C, 0x0B, 0x7E, 0x14, 0xF1}};

struct RecoveryAcquireProbeProtocol {
  EFI_STATUS(EFIAPI* VerifyManifestSignature)
  (const UINT8* manifest, UINTN manifestLength, const UINT8* signature, UINTN signatureLength, const UINT8* key);
  EFI_STATUS(EFIAPI* CheckFileDigest)(const VOID* data, UINTN length, const UINT8* digest);
  VOID(EFIAPI* FreePool)(VOID* buffer);
  EFI_STATUS(EFIAPI* FetchFile)(UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size);
  EFI_STATUS(EFIAPI* FetchFileWithRetry)(UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size);
  EFI_STATUS(EFIAPI* RetrieveSourceFiles)
  (EFI_HANDLE volume, const zk::recovery::RecoverySource* source, UINT32 requestType);
  // The back-end of kind 0, 1 or 3, called directly.
  EFI_STATUS(EFIAPI* Backend)
  (UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size, const UINT64* expectedSize,
   ProgressCallback progress);
  UINT32(EFIAPI* DownloadFailureCount)();
  // CurrentFileName (nullptr before any fetch) and CurrentSourceKind.
  const CHAR16*(EFIAPI* CurrentFileName)();
  UINT32(EFIAPI* CurrentSourceKind)();
  // Loads the download settings and composes the download URL, as the sequence does first.
  EFI_STATUS(EFIAPI* PrepareDownload)();
};
