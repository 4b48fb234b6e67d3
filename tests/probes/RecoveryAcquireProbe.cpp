#include "tests/probes/RecoveryAcquireProbe.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/Verification.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/ui/RecoveryStrings.h"

namespace {

using namespace zk::recovery;

EFI_STATUS EFIAPI ProbeVerify(const UINT8* manifest, UINTN manifestLength, const UINT8* signature,
                              UINTN signatureLength, const UINT8* key) {
  return VerifyManifestSignature(manifest, manifestLength, signature, signatureLength, key);
}
EFI_STATUS EFIAPI ProbeDigest(const VOID* data, UINTN length, const UINT8* digest) {
  return CheckFileDigest(data, length, digest);
}
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

constinit RecoveryAcquireProbeProtocol gProbe = {
    ProbeVerify,
    ProbeDigest,
    ProbeFreePool,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  InitializeRecoveryLibrary();
  const EFI_STATUS status = RegisterRecoveryStrings();
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &gRecoveryAcquireProbeProtocolGuid, EFI_NATIVE_INTERFACE, &gProbe);
}
