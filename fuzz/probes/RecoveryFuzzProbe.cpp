// Entry point and protocol of the fuzz probe (see RecoveryFuzzProbe.h).
#include "fuzz/probes/RecoveryFuzzProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/core/Notification.h"
#include "recovery/core/RecoveryLibrary.h"

namespace {

using namespace zk::recovery;

// The wrappers give library functions such as DuplicateDevicePath, which are declared without
// EFIAPI, the calling convention that the protocol slots demand. This one takes back what the
// other slots return in pool, so a buffer is released by the same copy of the library that
// allocated it.
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

// A null or malformed path comes back as null; a valid one comes back as a pool copy that the
// caller releases through ProbeFreePool.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeDuplicate(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return zk::DuplicateDevicePath(path);
}
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeAppend(const EFI_DEVICE_PATH_PROTOCOL* first,
                                             const EFI_DEVICE_PATH_PROTOCOL* second) {
  return zk::AppendDevicePath(first, second);
}
CHAR16* EFIAPI ProbeToText(const EFI_DEVICE_PATH_PROTOCOL* path) { return zk::ConvertDevicePathToText(path); }

EFI_STATUS EFIAPI ProbeInitializeOption(LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes,
                                        const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                                        const VOID* optionalData, UINT32 optionalDataSize,
                                        const OptionTrailer* trailer) {
  return InitializeLoadOption(option, number, type, attributes, description, filePath, optionalData, optionalDataSize,
                              trailer);
}
EFI_STATUS EFIAPI ProbeFreeOption(LoadOption* option) { return FreeLoadOption(option); }

UINT64 EFIAPI ProbeTimeBase() { return TimeBaseFromHob(); }

EFI_STATUS EFIAPI ProbeWalk(const UINT8* manifest, UINTN size, ManifestEntryVisitor visitor, VOID* context,
                            ManifestWalkEnd* end) {
  return WalkManifestEntries(manifest, size, visitor, context, end);
}
CHAR16* EFIAPI ProbeJoin(const CHAR16* base, const CHAR16* name) { return JoinPath(base, name); }
BOOLEAN EFIAPI ProbeIsProtected(const CHAR16* path) {
  return IsProtectedPath(path, ProtectedPathList, ProtectedPathCount);
}

EFI_STATUS EFIAPI ProbeExchange(UINT8 code, VOID* record, UINTN* length) {
  return ExchangeNotification(code, record, length);
}
EFI_STATUS EFIAPI ProbeFetchToken() { return FetchRequestToken(); }

EFI_STATUS EFIAPI ProbeLoadConfig(UINT32 mode, RecoveryConfig* config) { return LoadRecoveryConfig(mode, config); }
VOID EFIAPI ProbeFreeConfig(RecoveryConfig* config) { FreeRecoveryConfig(config); }
EFI_STATUS EFIAPI ProbeComposeUrl(const RecoveryConfig* config, CHAR8** url) {
  return ComposeDownloadUrl(config, url);
}

EFI_FILE_PROTOCOL* EFIAPI ProbeOpenRoot(EFI_HANDLE handle) { return OpenVolumeRoot(handle); }
// VolumeFilesFuzz aborts unless success brings a buffer exactly when the size is not 0, and
// failure brings a null buffer. It passes a maxSize of 0 to read without a limit.
EFI_STATUS EFIAPI ProbeRead(EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size, UINTN maxSize) {
  return ReadWholeFile(dir, name, buffer, size, maxSize);
}
EFI_STATUS EFIAPI ProbeCopy(EFI_FILE_PROTOCOL* source, EFI_FILE_PROTOCOL* destination) {
  return CopyTree(source, destination);
}
// Supplies what the slot leaves out: a null second argument and the same list that
// ProbeIsProtected tests against.
EFI_STATUS EFIAPI ProbeDelete(EFI_FILE_PROTOCOL* dir) {
  return DeleteTree(dir, nullptr, ProtectedPathList, ProtectedPathCount);
}

// Slots are filled by position, so this list must follow the field order of
// RecoveryFuzzProbeProtocol, and a new slot goes at the same place in both. constinit makes the
// table ready before any code of the module runs.
constinit RecoveryFuzzProbeProtocol gProbe = {
    ProbeFreePool,   ProbeDuplicate,  ProbeAppend,     ProbeToText,      ProbeInitializeOption, ProbeFreeOption,
    ProbeTimeBase,   ProbeWalk,       ProbeJoin,       ProbeIsProtected, ProbeExchange,         ProbeFetchToken,
    ProbeLoadConfig, ProbeFreeConfig, ProbeComposeUrl, ProbeOpenRoot,    ProbeRead,             ProbeCopy,
    ProbeDelete};

}  // namespace

// gProbe has static storage, so its address stays valid after the entry returns, for as long as
// the image is loaded.
ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryFuzzProbeProtocolGuid, &gProbe);
}
