// Entry point and protocol of the verification probe (see RecoveryVerificationProbe.h).
#include "emulator/probes/RecoveryVerificationProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "recovery/acquire/Verification.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/core/RecoveryLibrary.h"

namespace {

using namespace zk::recovery;

EFI_STATUS EFIAPI ProbeCheckPath(const CHAR16* path) { return CheckManifestPath(path); }
BOOLEAN EFIAPI ProbeProtected(const CHAR16* path) {
  return IsProtectedPath(path, ProtectedPathList, ProtectedPathCount);
}
EFI_STATUS EFIAPI ProbeVerify(const UINT8* manifest, UINTN manifestLength, const UINT8* signature,
                              UINTN signatureLength, const UINT8* key) {
  return VerifyManifestSignature(manifest, manifestLength, signature, signatureLength, key);
}
EFI_STATUS EFIAPI ProbeDigest(const VOID* data, UINTN dataLength, const UINT8* expectedDigest) {
  return CheckFileDigest(data, dataLength, expectedDigest);
}

constinit RecoveryVerificationProbeProtocol gProbe = {ProbeCheckPath, ProbeProtected, ProbeVerify, ProbeDigest};

// The checks need the crypto service: without it the probe does not start, rather than refuse
// every signature and digest for a reason that is not the image's.
EFI_STATUS StartVerificationProbe() {
  InitializeRecoveryLibrary();
  return gRecoveryServices.Crypto == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryVerificationProbeProtocolGuid, &gProbe,
                               StartVerificationProbe);
}
