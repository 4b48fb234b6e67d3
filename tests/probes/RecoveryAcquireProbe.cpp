/*
 * Exposes the recovery driver's verification, fetching and retrieval as a protocol that tests can
 * call. The entry hands StartProbe the table together with a start-up function, which prepares the
 * library and its strings. The wrappers then forward to the library, and the getters read the
 * state that fetches leave behind in this loaded copy.
 */
#include "tests/probes/RecoveryAcquireProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/FetchBackends.h"
#include "recovery/acquire/FileFetch.h"
#include "recovery/acquire/SourceRetrieval.h"
#include "recovery/acquire/Verification.h"
#include "recovery/core/RecoveryConfig.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/ui/ProgressScreen.h"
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
EFI_STATUS EFIAPI ProbeFetch(UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size) {
  return FetchFile(kind, name, buffer, size);
}
EFI_STATUS EFIAPI ProbeFetchRetry(UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size) {
  return FetchFileWithRetry(kind, name, buffer, size);
}
EFI_STATUS EFIAPI ProbeRetrieve(EFI_HANDLE volume, const RecoverySource* source, UINT32 requestType) {
  return RetrieveSourceFiles(volume, source, requestType);
}
EFI_STATUS EFIAPI ProbeBackend(UINT32 kind, const CHAR16* name, VOID** buffer, UINT64* size, const UINT64* expectedSize,
                               ProgressCallback progress) {
  // Calls a back-end directly, bypassing FetchFile. Any kind other than the network and the
  // embedded device goes to the local drive, so an unknown kind is not rejected here.
  switch (kind) {
    case kSourceNetwork:
      return NetworkFetch(name, buffer, size, expectedSize, progress);
    case kSourceEmbeddedDevice:
      return EmbeddedDeviceFetch(name, buffer, size, expectedSize, progress);
    default:
      return LocalDriveFetch(name, buffer, size, expectedSize, progress);
  }
}
UINT32 EFIAPI ProbeFailureCount() { return DownloadFailureCount(); }
// Returns the library's current pointer, not a copy of the name.
const CHAR16* EFIAPI ProbeCurrentFileName() { return gCurrentFileName; }
UINT32 EFIAPI ProbeCurrentSourceKind() { return gCurrentSourceKind; }
EFI_STATUS EFIAPI ProbePrepareDownload() {
  // Zeroed first and freed even after a failure, so only the status leaves this function and no
  // settings stay allocated.
  RecoveryConfig config{};
  const EFI_STATUS status = PrepareDownloadConfig(&config);
  FreeRecoveryConfig(&config);
  return status;
}

// Filled by position, in the member order of RecoveryAcquireProbeProtocol; ProbeFetch and
// ProbeFetchRetry share a signature, so swapping them would still compile.
constinit RecoveryAcquireProbeProtocol gProbe = {
    ProbeVerify,          ProbeDigest,  ProbeFreePool,     ProbeFetch,           ProbeFetchRetry,
    ProbeRetrieve,        ProbeBackend, ProbeFailureCount, ProbeCurrentFileName, ProbeCurrentSourceKind,
    ProbePrepareDownload,
};

// The library start-up and the recovery strings, as the driver's entry runs them.
EFI_STATUS StartAcquireProbe() {
  InitializeRecoveryLibrary();
  return RegisterRecoveryStrings();
}

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryAcquireProbeProtocolGuid, &gProbe, StartAcquireProbe);
}
