// Entry point and protocol of the manifest probe (see RecoveryManifestProbe.h).
#include "emulator/probes/RecoveryManifestProbe.h"

#include "emulator/probes/ProbeEntry.h"

namespace {

using namespace zk::recovery;

// The context pointer is handed on without being interpreted here, and the walk's result comes
// back through both the status and end.
EFI_STATUS EFIAPI ProbeWalk(const UINT8* manifest, UINTN size, ManifestEntryVisitor visitor, void* context,
                            ManifestWalkEnd* end) {
  return WalkManifestEntries(manifest, size, visitor, context, end);
}
EFI_STATUS EFIAPI ProbeParse(const CHAR16* position, ManifestEntry* entry, UINTN* matchLength) {
  return ParseManifestEntry(position, entry, matchLength);
}
VOID EFIAPI ProbeClear(ManifestEntry* entry) { ClearManifestEntry(entry); }

// The initializers are matched by position, so a reordered member in the struct needs the same
// change here.
constinit RecoveryManifestProbeProtocol gProbe = {ProbeWalk, ProbeParse, ProbeClear};

}  // namespace

// No start-up function is passed, so only the library globals are set before the protocol is
// installed.
ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryManifestProbeProtocolGuid, &gProbe);
}
