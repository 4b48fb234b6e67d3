/*
 * Exposes the recovery library's policy, notification, configuration, information-log and status
 * routines through one table of EFIAPI functions. The entry hands the table and StartCoreProbe to
 * StartProbe; depending on the build, StartCoreProbe runs either the library start-up or the whole
 * start routine. Calls through the table then act on the state which that start left in this
 * image, including the globals gRequestToken and gTscTicksPerSecond. Most wrappers forward their
 * arguments unchanged, while ProbePredicates gathers several answers into one word.
 */
#include "tests/probes/RecoveryCoreProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Pool.h"
#include "recovery/core/CancelRecovery.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/InfoLog.h"
#include "recovery/core/Notification.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryLibrary.h"
#include "recovery/core/RecoveryStart.h"
#include "recovery/core/RecoveryStatus.h"

namespace {

using namespace zk::recovery;

// Asks each policy question once and packs the answers into a mask. If just recovery is needed and
// the mode is unattended, the result is bit 0 plus bit 9, 0x201. The pending trigger's type goes
// out separately through pendingType.
UINT32 EFIAPI ProbePredicates(UINT8* pendingType) {
  UINT32 bits = 0;
  auto set = [&bits](bool value, UINT32 bit) { bits |= value ? bit : 0; };
  set(IsRecoveryNeeded(), ProbeRecoveryNeeded);
  set(HasFactoryFeature(), ProbeHasFactoryFeature);
  set(IsAndroidBuild(), ProbeAndroidBuild);
  set(IsFactoryMode(), ProbeFactoryMode);
  set(IsAedAllowed(), ProbeAedAllowed);
  set(IsAedActive(), ProbeAedActive);
  set(IsNetworkRecoveryAllowed(), ProbeNetworkAllowed);
  set(IsEmbeddedRecoveryAllowed(), ProbeEmbeddedAllowed);
  set(IsFastBootInEffect(), ProbeFastBoot);
  set(IsUnattendedMode(), ProbeUnattended);
  set(GetPendingTrigger(pendingType), ProbePendingTrigger);
  return bits;
}

EFI_STATUS EFIAPI ProbeExchange(UINT8 code, VOID* record, UINTN* length) {
  return ExchangeNotification(code, record, length);
}
EFI_STATUS EFIAPI ProbeSend(UINT8 code, const VOID* data, UINT32 type) { return SendNotification(code, data, type); }
EFI_STATUS EFIAPI ProbeFetchToken() { return FetchRequestToken(); }
// Copies RECOVERY_TOKEN_SIZE bytes without a length argument, so the caller's buffer must be at
// least that large.
VOID EFIAPI ProbeGetToken(UINT8* token) {
  for (UINTN i = 0; i < RECOVERY_TOKEN_SIZE; ++i) {
    token[i] = gRequestToken[i];
  }
}
EFI_STATUS EFIAPI ProbeCancel(UINT32 type) { return CancelRecovery(type); }
EFI_STATUS EFIAPI ProbeLoad(UINT32 mode, RecoveryConfig* config) { return LoadRecoveryConfig(mode, config); }
VOID EFIAPI ProbeFree(RecoveryConfig* config) { FreeRecoveryConfig(config); }
EFI_STATUS EFIAPI ProbeCompose(const RecoveryConfig* config, CHAR8** url) { return ComposeDownloadUrl(config, url); }
EFI_STATUS EFIAPI ProbePrepare(RecoveryConfig* config) { return PrepareDownloadConfig(config); }
const CHAR16* EFIAPI ProbeDownloadUrl() { return DownloadUrl(); }
EFI_STATUS EFIAPI ProbeExport(UINT32 type, const RecoveryConfig* config) { return ExportAgentConfig(type, config); }
EFI_STATUS EFIAPI ProbeLogSources(const InfoLogSource* sources, UINTN count) {
  return RecordInfoLogSources(sources, count);
}
EFI_STATUS EFIAPI ProbeLogEvent(UINT32 event) { return RecordInfoLogEvent(event); }
EFI_STATUS EFIAPI ProbeLogAed() { return MarkInfoLogAedRefreshed(); }
// Reads the global at the time of the call, so it shows what the start routine left there.
UINT64 EFIAPI ProbeTicks() { return gTscTicksPerSecond; }
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }
EFI_STATUS EFIAPI ProbeWriteStatus(EFI_STATUS status) { return WriteRecoveryStatus(status); }
EFI_STATUS EFIAPI ProbeReadStatus(UINT32* value) { return ReadRecoveryStatus(value); }
EFI_STATUS EFIAPI ProbeWriteAgentVersion(UINT16 version) { return WriteAgentVersion(version); }

// Entries are matched to slots by position. ProbeCancel and ProbeLogEvent share a signature, as do
// ProbeFetchToken and ProbeLogAed, so the compiler would accept either pair swapped.
constinit RecoveryCoreProbeProtocol gProbe = {
    ProbePredicates,  ProbeExchange, ProbeSend,        ProbeFetchToken, ProbeGetToken,
    ProbeCancel,      ProbeLoad,     ProbeFree,        ProbeCompose,    ProbePrepare,
    ProbeDownloadUrl, ProbeExport,   ProbeLogSources,  ProbeLogEvent,   ProbeLogAed,
    ProbeTicks,       ProbeFreePool, ProbeWriteStatus, ProbeReadStatus, ProbeWriteAgentVersion,
};

// Reports success in both builds, so StartProbe sees no failure from this step even when the start
// routine failed.
EFI_STATUS StartCoreProbe() {
#if defined(ZK_PROBE_RUNS_START)
  // The library start-up, then the start routine, as the driver's entry. Its status is not the
  // probe's: the tests look at what a start that failed leaves behind, through the probe.
  static_cast<void>(StartRecoveryDriver());
#else
  InitializeRecoveryLibrary();
#endif
  return EFI_SUCCESS;
}

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryCoreProbeProtocolGuid, &gProbe, StartCoreProbe);
}
