#include "tests/probes/RecoveryNetworkProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/network/InterfaceConfiguration.h"
#include "recovery/network/NetworkPreparation.h"

namespace {

EFI_STATUS EFIAPI ProbePrepare(BOOLEAN enable) { return zk::recovery::PrepareRecoveryNetwork(enable); }
EFI_STATUS EFIAPI ProbeConfigure(EFI_HANDLE handle) { return zk::recovery::ConfigureRecoveryInterface(handle); }

constinit RecoveryNetworkProbeProtocol gProbe = {ProbePrepare, ProbeConfigure};

EFI_STATUS StartNetworkProbe() {
  zk::recovery::InitializeRecoveryLibrary();
#if defined(ZK_PROBE_PREPARES_AT_ENTRY)
  // A network fetch's bracket, at TPL_APPLICATION as the recovery sequence runs it, for
  // scenarios and reports of a whole boot; what it did shows in the report, not in a status.
  static_cast<void>(zk::recovery::PrepareRecoveryNetwork(TRUE));
  static_cast<void>(zk::recovery::PrepareRecoveryNetwork(FALSE));
#endif
  return EFI_SUCCESS;
}

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryNetworkProbeProtocolGuid, &gProbe, StartNetworkProbe);
}
