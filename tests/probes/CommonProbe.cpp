// Entry point and protocol of the common probe (see CommonProbe.h).
#include "tests/probes/CommonProbe.h"

#include "common/CmosAccess.h"
#include "common/RegionBuffers.h"
#include "emulator/probes/ProbeEntry.h"

namespace {

using namespace zk::common;

// The wrappers carry EFIAPI, the calling convention that the protocol's slots declare, and forward
// their arguments unchanged.
UINT8 EFIAPI ProbeReadCmos(UINT8 index) { return ReadCmos(index); }
VOID EFIAPI ProbeWriteCmos(UINT8 index, UINT8 value) { WriteCmos(index, value); }
EFI_STATUS EFIAPI ProbeTake(UINT64 ownerTag, UINTN size, VOID** buffer) {
  return TakeRegionBuffer(ownerTag, size, buffer);
}
VOID EFIAPI ProbeRelease(UINT64 ownerTag) { ReleaseRegionBuffers(ownerTag); }

// Filled by position, so the order must match the members of CommonProbeProtocol. constinit
// guarantees that no run-time initializer has to fill it.
constinit CommonProbeProtocol gProbe = {ProbeReadCmos, ProbeWriteCmos, ProbeTake, ProbeRelease};

}  // namespace

ZK_PROBE_ENTRY_POINT { return zk::probe::StartProbe(imageHandle, systemTable, gCommonProbeProtocolGuid, &gProbe); }
