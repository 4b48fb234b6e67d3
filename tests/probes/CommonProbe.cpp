// Entry point and protocol of the common probe (see CommonProbe.h).
#include "tests/probes/CommonProbe.h"

#include "common/CmosAccess.h"
#include "common/RegionBuffers.h"
#include "platform/lib/Globals.h"

namespace {

using namespace zk::common;

UINT8 EFIAPI ProbeReadCmos(UINT8 index) { return ReadCmos(index); }
VOID EFIAPI ProbeWriteCmos(UINT8 index, UINT8 value) { WriteCmos(index, value); }
EFI_STATUS EFIAPI ProbeTake(UINT64 ownerTag, UINTN size, VOID** buffer) {
  return TakeRegionBuffer(ownerTag, size, buffer);
}
VOID EFIAPI ProbeRelease(UINT64 ownerTag) { ReleaseRegionBuffers(ownerTag); }

constinit CommonProbeProtocol gProbe = {ProbeReadCmos, ProbeWriteCmos, ProbeTake, ProbeRelease};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &gCommonProbeProtocolGuid, EFI_NATIVE_INTERFACE, &gProbe);
}
