// Entry point and protocol of the fetch probe (see RecoveryFetchProbe.h).
#include "emulator/probes/RecoveryFetchProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/FetchBackends.h"

namespace {

// Gives the library function the EFIAPI calling convention the protocol slot requires; arguments
// and status pass through unchanged.
EFI_STATUS EFIAPI ProbeNetworkFetch(const CHAR16* url, VOID** buffer, UINT64* size, const UINT64* expectedSize,
                                    ProgressCallback progress) {
  return zk::recovery::NetworkFetch(url, buffer, size, expectedSize, progress);
}
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

// Filled by position, so the order must follow the struct. Constant initialization means the table
// is complete before the entry point publishes its address.
constinit RecoveryFetchProbeProtocol gProbe = {ProbeNetworkFetch, ProbeFreePool};

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryFetchProbeProtocolGuid, &gProbe);
}
