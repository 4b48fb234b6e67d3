// Entry point and protocol of the manifest probe (see RecoveryManifestProbe.h).
#include "emulator/probes/RecoveryManifestProbe.h"

#include "platform/lib/Globals.h"

namespace {

using namespace zk::recovery;

EFI_STATUS EFIAPI ProbeWalk(const UINT8* manifest, UINTN size, ManifestEntryVisitor visitor, void* context,
                            ManifestWalkEnd* end) {
  return WalkManifestEntries(manifest, size, visitor, context, end);
}
EFI_STATUS EFIAPI ProbeParse(const CHAR16* position, ManifestEntry* entry, UINTN* matchLength) {
  return ParseManifestEntry(position, entry, matchLength);
}
VOID EFIAPI ProbeClear(ManifestEntry* entry) { ClearManifestEntry(entry); }

constinit RecoveryManifestProbeProtocol gProbe = {ProbeWalk, ProbeParse, ProbeClear};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &gRecoveryManifestProbeProtocolGuid, EFI_NATIVE_INTERFACE, &gProbe);
}
