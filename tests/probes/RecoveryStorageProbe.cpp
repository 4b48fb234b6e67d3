// Entry point and protocol of the storage probe (see RecoveryStorageProbe.h).
#include "tests/probes/RecoveryStorageProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/media/EmbeddedVolume.h"
#include "recovery/media/RecoveryVolume.h"

namespace {

using namespace zk::recovery;

// An open file is not pool memory, so ProbeFreePool is not for it; a UEFI file handle is ended
// through its own Close.
EFI_FILE_PROTOCOL* EFIAPI ProbeOpenRoot(EFI_HANDLE handle) { return OpenVolumeRoot(handle); }
// maxSize is handed on as given; the wrapper sets no limit of its own. The buffer that comes back
// is released with ProbeFreePool.
EFI_STATUS EFIAPI ProbeRead(EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size, UINTN maxSize) {
  return ReadWholeFile(dir, name, buffer, size, maxSize);
}
EFI_STATUS EFIAPI ProbeReadFromVolume(EFI_HANDLE handle, const CHAR16* name, VOID** buffer, UINTN* size,
                                      UINTN maxSize) {
  return ReadFileFromVolume(handle, name, buffer, size, maxSize);
}
EFI_STATUS EFIAPI ProbeWrite(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const VOID* data, UINTN size) {
  return WriteWholeFile(dir, name, data, size);
}
// The data comes first and the volume after it, the reverse of ProbeWrite, where the directory
// leads.
EFI_STATUS EFIAPI ProbeWriteToVolume(const VOID* data, UINTN size, EFI_HANDLE handle, const CHAR16* name) {
  return WriteFileToVolume(data, size, handle, name);
}
// Here the path precedes the directory it is relative to, unlike the read and write wrappers.
EFI_STATUS EFIAPI ProbeCreateDirectories(const CHAR16* path, EFI_FILE_PROTOCOL* dir) {
  return CreatePathDirectories(path, dir);
}
EFI_STATUS EFIAPI ProbeDeleteTree(EFI_FILE_PROTOCOL* dir, const CHAR16* basePath, const CHAR16* const* keepList,
                                  UINTN keepCount) {
  return DeleteTree(dir, basePath, keepList, keepCount);
}
EFI_STATUS EFIAPI ProbeCopyTree(EFI_FILE_PROTOCOL* src, EFI_FILE_PROTOCOL* dst) { return CopyTree(src, dst); }
CHAR16* EFIAPI ProbeJoinPath(const CHAR16* base, const CHAR16* name) { return JoinPath(base, name); }
BOOLEAN EFIAPI ProbeIsProtected(const CHAR16* path, const CHAR16* const* list, UINTN count) {
  return IsProtectedPath(path, list, count);
}
EFI_STATUS EFIAPI ProbeCheckManifestPath(const CHAR16* path) { return CheckManifestPath(path); }
EFI_STATUS EFIAPI ProbeCreateVolume(EFI_HANDLE* partition) { return CreateRecoveryVolume(partition); }
EFI_STATUS EFIAPI ProbeInitializeGpt(EFI_HANDLE handle) { return InitializeGptDisk(handle); }
// handle is the input and *partition the result; both are EFI_HANDLE based, so only the extra
// level of pointer tells them apart.
EFI_STATUS EFIAPI ProbeAddPartition(EFI_HANDLE handle, EFI_HANDLE* partition) {
  return AddRecoveryPartition(handle, partition);
}
EFI_STATUS EFIAPI ProbeFindPartition(EFI_HANDLE* result) { return FindRecoveryPartition(result); }
EFI_STATUS EFIAPI ProbeFormat(EFI_HANDLE handle) { return FormatFat32Volume(handle); }
EFI_STATUS EFIAPI ProbeFindEmbedded(EFI_HANDLE* handle) { return FindEmbeddedRecoveryVolume(handle); }
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

// Read the table across each row, then down: that is the slot order. ProbeInitializeGpt and
// ProbeFormat have the same signature, and so do ProbeCreateVolume, ProbeFindPartition and
// ProbeFindEmbedded. A swap within either group compiles, and the header's offset checks do not
// notice it, since they fix where a slot lies and not which function fills it.
constinit RecoveryStorageProbeProtocol gProbe = {
    ProbeOpenRoot,          ProbeRead,
    ProbeReadFromVolume,    ProbeWrite,
    ProbeWriteToVolume,     ProbeCreateDirectories,
    ProbeDeleteTree,        ProbeCopyTree,
    ProbeJoinPath,          ProbeIsProtected,
    ProbeCheckManifestPath, ProbeCreateVolume,
    ProbeInitializeGpt,     ProbeAddPartition,
    ProbeFindPartition,     ProbeFormat,
    ProbeFindEmbedded,      ProbeFreePool,
};

}  // namespace

// StartProbe gets no start routine here, so the entry itself does not run
// InitializeRecoveryLibrary before the table is used.
ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryStorageProbeProtocolGuid, &gProbe);
}
