/*
 * Wraps the recovery library's boot routines in EFIAPI functions and publishes them as one
 * protocol table, so that code outside this image can call them. StartProbe receives the table
 * together with StartBootProbe, which initializes the library. If that succeeds, the entry looks
 * for a hook protocol and runs it with the same table, so the hook's work is done before the entry
 * returns. The wrappers keep no state of their own but share the library's globals, such as
 * gRequestToken.
 */
#include "tests/probes/RecoveryBootProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "recovery/boot/BootAgent.h"
#include "recovery/boot/BootImage.h"
#include "recovery/boot/BootSupport.h"
#include "recovery/boot/LoadOption.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/RecoveryLibrary.h"

namespace {

using namespace zk::recovery;

VOID* EFIAPI ProbeGetBootImage(EFI_DEVICE_PATH_PROTOCOL** path, UINTN* size) { return GetBootImage(path, size); }
VOID EFIAPI ProbeExpand(EFI_DEVICE_PATH_PROTOCOL** path) { ExpandHardDriveShortForm(path); }
EFI_HANDLE EFIAPI ProbeFindVolume(const EFI_DEVICE_PATH_PROTOCOL* path) { return FindRemovableBootVolume(path); }
EFI_STATUS EFIAPI ProbeBootAgent(EFI_HANDLE volume) { return BootRecoveryAgent(volume); }

EFI_STATUS EFIAPI ProbeBootPath(const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* path, UINT32 attributes,
                                const VOID* optionalData, UINT32 optionalDataSize, EFI_STATUS* bootStatus,
                                BOOLEAN* started) {
  LoadOption option{};
  EFI_STATUS status = InitializeLoadOption(&option, kUnassignedOptionNumber, kLoadOptionTypeBoot, attributes,
                                           description, path, optionalData, optionalDataSize, nullptr);
  // On this path neither *bootStatus nor *started is written, so a caller should preset both.
  if (EFI_ERROR(status)) {
    return status;
  }
  // Two results come back: status is BootLoadOption's own, while the outcome of the boot is left
  // in option.BootStatus. A refused option can therefore give EFI_SUCCESS here and an error in
  // *bootStatus.
  status = BootLoadOption(&option, started);
  *bootStatus = option.BootStatus;
  // ExitData is released on its own, while the record that points to it is still intact.
  zk::FreePool(option.ExitData);
  FreeLoadOption(&option);
  return status;
}

VOID EFIAPI ProbeSelectMode() { SelectLargestGraphicsMode(); }
VOID EFIAPI ProbeMemoryTypes() { UpdateMemoryTypeInformation(); }
BOOLEAN EFIAPI ProbeEncrypted(const EFI_DEVICE_PATH_PROTOCOL* path) {
  LoadOption option{};
  // A path from which no option can be built answers FALSE, the same as a disk that is not
  // encrypted.
  if (EFI_ERROR(InitializeLoadOption(&option, kUnassignedOptionNumber, kLoadOptionTypeBoot, 1, u"probe", path, nullptr,
                                     0, nullptr))) {
    return FALSE;
  }
  const BOOLEAN encrypted = TargetsEncryptedDisk(&option);
  FreeLoadOption(&option);
  return encrypted;
}
EFI_STATUS EFIAPI ProbeReport(UINT32 type, UINT32 value) { return ReportBootStatusCode(type, value); }
EFI_STATUS EFIAPI ProbeSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                   const VOID* data) {
  return SetVariableReportingFailure(name, *guid, attributes, size, data);
}
// Copies the full size of gRequestToken whatever the caller passes, so token must point to at
// least that many bytes.
VOID EFIAPI ProbeSetToken(const UINT8* token) { zk::CopyMem(gRequestToken, token, sizeof(gRequestToken)); }
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

// The initializers are positional and must follow the protocol's slot order. ProbeSelectMode and
// ProbeMemoryTypes have the same signature, so swapping them would still compile.
constinit RecoveryBootProbeProtocol gProbe = {
    ProbeGetBootImage, ProbeExpand,    ProbeFindVolume, ProbeBootAgent,   ProbeBootPath, ProbeSelectMode,
    ProbeMemoryTypes,  ProbeEncrypted, ProbeReport,     ProbeSetVariable, ProbeSetToken, ProbeFreePool,
};

EFI_STATUS StartBootProbe() {
  InitializeRecoveryLibrary();
  return EFI_SUCCESS;
}

}  // namespace

ZK_PROBE_ENTRY_POINT {
  const EFI_STATUS status =
      zk::probe::StartProbe(imageHandle, systemTable, gRecoveryBootProbeProtocolGuid, &gProbe, StartBootProbe);
  RecoveryBootProbeHook* hook = nullptr;
  if (!EFI_ERROR(status) &&
      !EFI_ERROR(gBS->LocateProtocol(&gRecoveryBootProbeHookGuid, nullptr, reinterpret_cast<void**>(&hook)))) {
    // The hook is optional: without one, status still reports StartProbe's result alone.
    hook->Run(&gProbe);
  }
  return status;
}
