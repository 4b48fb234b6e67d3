#include "tests/probes/RecoveryNetworkProbe.h"

#include "platform/lib/Globals.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/network/InterfaceConfiguration.h"
#include "recovery/network/NetworkPreparation.h"

namespace {

EFI_STATUS EFIAPI ProbePrepare(BOOLEAN enable) { return zk::recovery::PrepareRecoveryNetwork(enable); }
EFI_STATUS EFIAPI ProbeConfigure(EFI_HANDLE handle) { return zk::recovery::ConfigureRecoveryInterface(handle); }

constinit RecoveryNetworkProbeProtocol gProbe = {ProbePrepare, ProbeConfigure};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  zk::recovery::InitializeRecoveryLibrary();
#if defined(ZK_PROBE_PREPARES_AT_ENTRY)
  // A network fetch's bracket, at TPL_APPLICATION as the recovery sequence runs it, for
  // scenarios and reports of a whole boot.
  static_cast<void>(zk::recovery::PrepareRecoveryNetwork(TRUE));
  static_cast<void>(zk::recovery::PrepareRecoveryNetwork(FALSE));
#endif
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &gRecoveryNetworkProbeProtocolGuid, EFI_NATIVE_INTERFACE, &gProbe);
}
