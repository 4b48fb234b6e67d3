/*
 * Carries one recovery from gathering signed manifests to booting the agent. GatherSources fills
 * gSourceList through GatherFrom and AddSource, and RunSourceLoop tries its records in order on
 * the new recovery volume. RunRecoverySequence threads one status through these steps, so the
 * first failure skips the rest and leads to the fallback provider or the error screen.
 * PrepareDownloadConfig has to run first, since AddSource needs the signing-key copy it leaves.
 * The list owns its records and their buffers until ReleaseSourceList.
 */
#include "recovery/core/RecoverySequence.h"

#include "platform/lib/FileLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/FallbackRecoveryProtocol.h"
#include "recovery/acquire/FetchBackends.h"
#include "recovery/acquire/FileFetch.h"
#include "recovery/acquire/ManifestParser.h"
#include "recovery/acquire/SourceRetrieval.h"
#include "recovery/acquire/Verification.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/boot/BootAgent.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/InfoLog.h"
#include "recovery/core/Notification.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryConfig.h"
#include "recovery/core/RecoveryStatus.h"
#include "recovery/core/SourceList.h"
#include "recovery/media/EmbeddedVolume.h"
#include "recovery/media/RecoveryVolume.h"
#include "recovery/network/NetworkPreparation.h"
#include "recovery/ui/ProgressScreen.h"

namespace zk::recovery {
namespace {

// Read by the boot step: whether MemoryTypeInformation is brought up to date before a boot.
constexpr UINTN kMemoryTypeUpdatePcdToken = 554;

SourceList gSourceList = {};

void FreeSource(RecoverySource* source) {
  if (source != nullptr) {
    FreePool(source->Manifest);
    FreePool(source->Signature);
    FreePool(source);
  }
}

// Stops at the first empty slot, so the list has to be filled from the front without gaps.
// Clearing each slot keeps freed records out of reach of later readers.
void ReleaseSourceList() {
  for (RecoverySource*& slot : gSourceList) {
    if (slot == nullptr) {
      break;
    }
    FreeSource(slot);
    slot = nullptr;
  }
}

// Takes the two buffers into a new record on success; the caller frees them otherwise.
EFI_STATUS AddSource(UINT8* manifest, UINTN manifestLength, UINT8* signature, UINTN signatureLength, UINT32 kind) {
  const UINT8* key = SigningKeyCopy();
  if (manifest == nullptr || signature == nullptr || key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The signature is checked before the manifest is parsed, so the version that decides the place
  // in the list comes from signed data.
  EFI_STATUS status = VerifyManifestSignature(manifest, manifestLength, signature, signatureLength, key);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT16 version = 0;
  status = ReadManifestAgentVersion(manifest, manifestLength, &version);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINTN index = 0;
  status = SourceInsertIndex(gSourceList, version, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The allocation is the last step that can fail. The record takes the buffers only after it, so
  // on every error return they still belong to the caller alone.
  auto* source = static_cast<RecoverySource*>(AllocateZeroPool(sizeof(RecoverySource)));
  if (source == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *source = {kind, manifest, manifestLength, signature, signatureLength, version};
  RecoverySource* dropped = nullptr;
  InsertSource(gSourceList, index, source, &dropped);
  // Frees the record that InsertSource handed back together with its buffers; dropped stays null
  // when there was none, which FreeSource accepts.
  FreeSource(dropped);
  return EFI_SUCCESS;
}

// Fetches recovery.mft and recovery.sig from one kind of source and adds the source.
EFI_STATUS GatherFrom(UINT32 kind) {
  PoolPtr<UINT8> manifest;
  UINT64 manifestLength = 0;
  EFI_STATUS status = FetchFile(kind, u"recovery.mft", manifest.ReceiveVoid(), &manifestLength);
  PoolPtr<UINT8> signature;
  UINT64 signatureLength = 0;
  if (!EFI_ERROR(status)) {
    status = FetchFile(kind, u"recovery.sig", signature.ReceiveVoid(), &signatureLength);
  }
  if (!EFI_ERROR(status)) {
    status = AddSource(manifest.Get(), static_cast<UINTN>(manifestLength), signature.Get(),
                       static_cast<UINTN>(signatureLength), kind);
  }
  if (!EFI_ERROR(status)) {
    // Without the release the PoolPtr destructors would free buffers that the list still points
    // to.
    static_cast<void>(manifest.Release());  // both owned by the new record now
    static_cast<void>(signature.Release());
  }
  return status;
}

// Each source passes its own selection and kSelectAll: a selection of 1 admits the embedded device
// and the local drive, 0 only the network, and 4 all three.
bool Allows(UINT32 selection, UINT32 a, UINT32 b) { return selection == a || selection == b; }

// The three attempts, always in this order; each that fails is passed over.
EFI_STATUS GatherSources(UINT32 selection) {
  bool added = false;
  if (IsEmbeddedRecoveryAllowed() && Allows(selection, kSelectLocal, kSelectAll)) {
    // The fetch stands left of the || on purpose: with added first, an earlier success would
    // short-circuit the expression and this source would never be gathered. The same holds for the
    // two attempts below.
    added = !EFI_ERROR(GatherFrom(kSourceEmbeddedDevice)) || added;
  }
  if (Allows(selection, kSelectLocal, kSelectAll) && IsAedAllowed()) {
    added = !EFI_ERROR(GatherFrom(kSourceLocalDrive)) || added;
  }
  if (IsNetworkRecoveryAllowed() && Allows(selection, kSelectNetwork, kSelectAll)) {
    // The first preparation of the boot also starts the firmware's network stack.
    EFI_STATUS status = PrepareRecoveryNetwork(TRUE);
    if (!EFI_ERROR(status)) {
      status = GatherFrom(kSourceNetwork);
    }
    // Runs whether the preparation or the fetch failed or not, and its result does not affect
    // whether the source counts as added.
    static_cast<void>(PrepareRecoveryNetwork(FALSE));
    added = !EFI_ERROR(status) || added;
  }
  if (!added) {
    static_cast<void>(RecordInfoLogEvent(InfoLogNoSource));
    return ErrNoValidManifest;
  }
  return EFI_SUCCESS;
}

void RecordSourceSummary() {
  InfoLogSource sources[kSourceListSlots] = {};
  UINTN count = 0;
  // The slot limit is tested before the slot is read, so a full list ends the loop without reading
  // past the array.
  while (count < kSourceListSlots && gSourceList[count] != nullptr) {
    sources[count] = {gSourceList[count]->AgentVersion, gSourceList[count]->Kind};
    ++count;
  }
  static_cast<void>(RecordInfoLogSources(sources, count));
}

EFI_STATUS WipeVolume(EFI_HANDLE volume) {
  FileHandleGuard root(OpenVolumeRoot(volume));
  if (!root) {
    return EFI_NOT_FOUND;
  }
  // No protected paths are passed, unlike in ReplaceDeviceFiles: nothing on the recovery volume
  // has to survive between two sources.
  return DeleteTree(root.Get(), nullptr, nullptr, 0);
}

// Tries the sources in list order until one lands; *lastKind and *landed follow the attempts.
EFI_STATUS RunSourceLoop(EFI_HANDLE volume, UINT32 requestType, UINT32* lastKind, const RecoverySource** landed) {
  // Not null here: the loop runs only after GatherSources succeeded, which takes at least one
  // inserted record.
  RecoverySource* current = gSourceList[0];
  for (;;) {
    *lastKind = current->Kind;
    const EFI_STATUS status = RetrieveSourceFiles(volume, current, requestType);
    if (!EFI_ERROR(status)) {
      *landed = current;
      return EFI_SUCCESS;
    }
    // Only exhausted download retries say more than that no source could be used.
    const EFI_STATUS failure = status == ErrDownloadRetriesExhausted ? ErrDownloadRetriesExhausted : ErrNoValidManifest;
    RecoverySource* next = nullptr;
    // The volume is emptied before the next source is tried, so files of a failed source cannot
    // mix with those of its successor. The failure returned is that of the last source tried: if
    // the first exhausts its retries and the second fails otherwise, the result is
    // ErrNoValidManifest.
    if (EFI_ERROR(WipeVolume(volume)) || EFI_ERROR(NextSource(gSourceList, current, &next))) {
      return failure;
    }
    current = next;
  }
}

EFI_STATUS ReplaceDeviceFiles(EFI_HANDLE volume, EFI_HANDLE device) {
  FileHandleGuard source(OpenVolumeRoot(volume));
  FileHandleGuard target(OpenVolumeRoot(device));
  // Both roots have to be open before anything is deleted, so an unreachable recovery volume
  // leaves the device untouched.
  if (!source || !target) {
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS status = DeleteTree(target.Get(), nullptr, ProtectedPathList, ProtectedPathCount);
  return EFI_ERROR(status) ? status : CopyTree(source.Get(), target.Get());
}

// Puts the landed file set on the embedded device, keeping its firmware directory.
EFI_STATUS RefreshEmbeddedDevice(EFI_HANDLE volume) {
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = FindEmbeddedRecoveryVolume(&device);
  if (!EFI_ERROR(status)) {
    status = ReplaceDeviceFiles(volume, device);
  }
  if (EFI_ERROR(status)) {
    static_cast<void>(RecordInfoLogEvent(InfoLogAedRefreshFailed));
    return status;
  }
  static_cast<void>(MarkInfoLogAedRefreshed());
  return EFI_SUCCESS;
}

// Exports what the agent needs (mode 2 only), closes the ready-to-boot events so that this
// boot's ready-to-boot signal cannot start a second recovery, and boots the agent.
EFI_STATUS BootAgentFrom(EFI_HANDLE volume, UINT32 requestType) {
  RecoveryConfig config = {};
  EFI_STATUS status = LoadRecoveryConfig(kLoadAgentSettings, &config);
  if (!EFI_ERROR(status)) {
    status = ExportAgentConfig(requestType, &config);
  }
  // Freed on both paths before the status is looked at, so the agent credentials do not stay in
  // memory while the agent boots.
  FreeRecoveryConfig(&config);
  if (EFI_ERROR(status)) {
    return status;
  }
  CloseReadyToBootEvent(&gRequestReadyToBootEvent);
  CloseReadyToBootEvent(&gPendingReadyToBootEvent);
  return BootRecoveryAgent(volume);
}

EFI_STATUS LaunchFallbackProvider(UINT32 requestType, const void* requestData) {
  // Clears the recorded status before control passes to the provider, which may not come back. If
  // the launch fails, RunRecoverySequence overwrites it with the error.
  static_cast<void>(WriteRecoveryStatus(EFI_SUCCESS));
  CloseReadyToBootEvent(&gRequestReadyToBootEvent);
  CloseReadyToBootEvent(&gPendingReadyToBootEvent);
  void* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gFallbackRecoveryProtocolGuid, nullptr, &interface);
  if (!EFI_ERROR(status)) {
    status = static_cast<FallbackRecoveryProtocol*>(interface)->Launch(requestType, requestData);
  }
  // Covers a missing protocol as well as a provider whose Launch itself reports EFI_NOT_FOUND;
  // other errors become ErrLocalRecoveryLaunch.
  if (status == EFI_NOT_FOUND) {
    return ErrNoRecoverySource;
  }
  if (!EFI_ERROR(status)) {
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  }
  return ErrLocalRecoveryLaunch;
}

}  // namespace

EFI_STATUS RunRecoverySequence(UINT32 requestType, UINT32 selection, const void* requestData) {
  if (IsEmbeddedRecoveryAllowed()) {
    EmbeddedRecoveryDeviceProtocol* device = nullptr;
    if (!EFI_ERROR(LocateEmbeddedDevice(&device))) {
      // Best effort: if the device cannot be prepared, the sequence goes on and its fetch may
      // simply fail later.
      static_cast<void>(device->Prepare());
    }
  }
  // Without the entry the boot step reads FALSE as well.
  static_cast<void>(SetPcdBoolDefault(kMemoryTypeUpdatePcdToken, false));
  static_cast<void>(SendNotification(NotifyStarted, gRequestToken, requestType));

  UINT32 lastKind = kNoSourceKind;
  const RecoverySource* landed = nullptr;
  EFI_HANDLE volume = nullptr;
  RecoveryConfig config = {};
  EFI_STATUS status = PrepareDownloadConfig(&config);
  // The download URL and the key copy are kept apart; the credentials of mode 1 go now.
  FreeRecoveryConfig(&config);
  if (!EFI_ERROR(status)) {
    status = GatherSources(selection);
  }
  if (!EFI_ERROR(status)) {
    RecordSourceSummary();
    status = CreateRecoveryVolume(&volume);
  }
  if (!EFI_ERROR(status)) {
    status = RunSourceLoop(volume, requestType, &lastKind, &landed);
  }
  // Comes after the source loop, the last step that may download, and runs on failure too.
  ReleaseDownloadUrl();
  // Sent for failures as well; lastKind is still kNoSourceKind when no source was tried, otherwise
  // the kind of the last one tried.
  static_cast<void>(SendFinishedNotification(requestData, requestType, lastKind));

  if (!EFI_ERROR(status) && IsAedActive()) {
    // A set that came from the embedded device is already there, so only one from the local drive
    // or the network is copied to it.
    if (lastKind != kSourceEmbeddedDevice && lastKind != kNoSourceKind) {
      static_cast<void>(RefreshEmbeddedDevice(volume));
    }
    static_cast<void>(WriteAgentVersion(landed->AgentVersion));
  }
  // landed points into the list and is invalid from here on, so its version has to be read above.
  // The boot needs only the volume.
  ReleaseSourceList();

  if (!EFI_ERROR(status)) {
    status = BootAgentFrom(volume, requestType);
    // Success means that the agent was started and has returned, so the machine is reset. A failed
    // boot goes to the error screen below without trying the fallback provider.
    if (!EFI_ERROR(status)) {
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    }
  } else if (status != ErrDownloadRetriesExhausted && !IsAedActive() && selection != kSelectNetwork) {
    // Reached when no source landed, the user did not choose the network alone, the embedded
    // device is not active and retries were not exhausted. ErrNoValidManifest with selection 4
    // gets here, for example; with selection 0 it goes to the error screen.
    status = LaunchFallbackProvider(requestType, requestData);
    if (!EFI_ERROR(status)) {
      return status;  // the reset returned
    }
  }

  // Records the final error, which after a failed fallback is the provider's and no longer the
  // original one. It is written before the screen and the reset so that a later boot can read it.
  static_cast<void>(WriteRecoveryStatus(status));
  ShowErrorScreen(status, requestType);
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return status;
}

}  // namespace zk::recovery
