// Entry point and protocol of the media probe (see RecoveryMediaProbe.h).
#include "emulator/probes/RecoveryMediaProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/media/RecoveryVolume.h"

namespace {

using namespace zk::recovery;

// These wrappers exist for the EFIAPI calling convention of the protocol slots; each forwards its
// arguments and result as they are.
EFI_STATUS EFIAPI ProbeCreateVolume(EFI_HANDLE* partition) { return CreateRecoveryVolume(partition); }
EFI_FILE_PROTOCOL* EFIAPI ProbeOpenRoot(EFI_HANDLE handle) { return OpenVolumeRoot(handle); }
EFI_STATUS EFIAPI ProbeCreateDirectories(const CHAR16* path, EFI_FILE_PROTOCOL* dir) {
  return CreatePathDirectories(path, dir);
}
EFI_STATUS EFIAPI ProbeWrite(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const VOID* data, UINTN size) {
  return WriteWholeFile(dir, name, data, size);
}
// The buffer handed back through this call is released with ProbeFreePool, which uses the driver
// library's own pool, not the caller's allocator.
EFI_STATUS EFIAPI ProbeRead(EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size, UINTN maxSize) {
  return ReadWholeFile(dir, name, buffer, size, maxSize);
}
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

// Positional like the struct: the write and read slots differ in signature, but a new slot must
// still be added at the same place in both.
constinit RecoveryMediaProbeProtocol gProbe = {ProbeCreateVolume, ProbeOpenRoot, ProbeCreateDirectories,
                                               ProbeWrite,        ProbeRead,     ProbeFreePool};

}  // namespace

ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryMediaProbeProtocolGuid, &gProbe);
}
