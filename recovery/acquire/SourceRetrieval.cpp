/*
 * Puts the files a manifest lists onto a volume, with the manifest and its signature written
 * first. RetrieveSourceFiles wraps Retrieve, which checks the arguments, writes those two files,
 * brings up the network if the source needs it and hands RetrieveEntry to the manifest walk.
 * RetrieveEntry takes one entry through path check, directory creation, fetch, digest check, write
 * and read-back, in that order. Both share a Retrieval record that lives on Retrieve's stack for
 * the length of the walk.
 */
#include "recovery/acquire/SourceRetrieval.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/acquire/FetchBackends.h"
#include "recovery/acquire/FileFetch.h"
#include "recovery/acquire/ManifestParser.h"
#include "recovery/acquire/Verification.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/core/InfoLog.h"
#include "recovery/network/NetworkPreparation.h"

namespace zk::recovery {
namespace {

constexpr UINT32 kInfoLogSourceFailed = 2;

// Borrowed pointers only, with nothing here to free. root is the open root directory of volume:
// directories are made through root, while file reads and writes open the volume again by its
// handle.
struct Retrieval {
  EFI_HANDLE volume;
  EFI_FILE_PROTOCOL* root;
  const RecoverySource* source;
  UINT32 requestType;
};

// The walk of the parser needs what ConvertManifestText needs: a line feed before the first NUL.
bool HasHeaderLine(const UINT8* manifest, UINTN length) {
  for (UINTN i = 0; i < length && manifest[i] != 0; ++i) {
    if (manifest[i] == '\n') {
      return true;
    }
  }
  return false;
}

EFI_STATUS RetrieveEntry(void* context, const ManifestEntry& entry) {
  const auto& r = *static_cast<const Retrieval*>(context);
  // The path check must come first, so that a refused path creates no directory and starts no
  // fetch.
  EFI_STATUS status = CheckManifestPath(entry.Path);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = CreatePathDirectories(entry.Path, r.root);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<UINT8> data;
  UINT64 size = entry.Size;
  const bool retried = r.source->Kind == kSourceNetwork && r.requestType == RECOVERY_REQUEST_APPLICATION;
  status = retried ? FetchFileWithRetry(r.source->Kind, entry.Path, data.ReceiveVoid(), &size)
                   : FetchFile(r.source->Kind, entry.Path, data.ReceiveVoid(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  // An empty file is written empty, whatever buffer the back-end handed back.
  if (size == 0) {
    // WriteFileToVolume rejects a non-null buffer with size 0, so without this reset an empty file
    // could fail to save.
    data.Reset();
  }
  // Checking the digest in memory keeps mismatching data off the volume. Failures of the hashing
  // itself are reported as ErrBadFileHash too.
  if (EFI_ERROR(CheckFileDigest(data.Get(), static_cast<UINTN>(size), entry.Digest))) {
    return ErrBadFileHash;
  }
  // The entry is const, so the separators are converted in a private copy, whose length includes
  // the terminator.
  PoolPtr<CHAR16> path(static_cast<CHAR16*>(AllocateCopyPool((StrLen(entry.Path) + 1) * sizeof(CHAR16), entry.Path)));
  if (!path) {
    return EFI_OUT_OF_RESOURCES;
  }
  ConvertSeparators(path.Get(), SeparatorsToBackslash);
  if (EFI_ERROR(WriteFileToVolume(data.Get(), static_cast<UINTN>(size), r.volume, path.Get()))) {
    return ErrFileSave;
  }
  PoolPtr<UINT8> back;
  UINTN backSize = 0;
  // Reading the file back and hashing it again catches a write that reported success but stored
  // something else.
  if (EFI_ERROR(ReadFileFromVolume(r.volume, path.Get(), back.ReceiveVoid(), &backSize,
                                   static_cast<UINTN>(entry.Size))) ||
      EFI_ERROR(CheckFileDigest(back.Get(), backSize, entry.Digest))) {
    return ErrFileRead;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Retrieve(EFI_HANDLE volume, const RecoverySource* source, UINT32 requestType) {
  if (volume == nullptr || source == nullptr || source->Manifest == nullptr ||
      source->ManifestLength > kManifestMaxBytes || !HasHeaderLine(source->Manifest, source->ManifestLength)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = WriteFileToVolume(source->Manifest, source->ManifestLength, volume, u"recovery.mft");
  if (EFI_ERROR(status)) {
    return status;
  }
  status = WriteFileToVolume(source->Signature, source->SignatureLength, volume, u"recovery.sig");
  if (EFI_ERROR(status)) {
    return status;
  }
  const bool network = source->Kind == kSourceNetwork;
  if (network) {
    status = PrepareRecoveryNetwork(TRUE);
    // The scope guard does not exist yet at this point, so a failed preparation has to be undone
    // by hand.
    if (EFI_ERROR(status)) {
      (void)PrepareRecoveryNetwork(FALSE);
      return status;
    }
  }
  // From here on each return path undoes the network preparation, including the one for a root
  // that does not open.
  auto restore = ScopeGuard([network] {
    if (network) {
      (void)PrepareRecoveryNetwork(FALSE);
    }
  });
  EFI_FILE_PROTOCOL* root = OpenVolumeRoot(volume);
  if (root == nullptr) {
    return EFI_NOT_FOUND;
  }
  Retrieval context{volume, root, source, requestType};
  status = WalkManifestEntries(source->Manifest, source->ManifestLength, RetrieveEntry, &context, nullptr);
  root->Close(root);
  return status;
}

}  // namespace

EFI_STATUS RetrieveSourceFiles(EFI_HANDLE volume, const RecoverySource* source, UINT32 requestType) {
  const EFI_STATUS status = Retrieve(volume, source, requestType);
  // Logging here covers all the early returns of Retrieve in one place, and the log call's own
  // result is dropped so that the caller sees the original error.
  if (EFI_ERROR(status)) {
    (void)RecordInfoLogEvent(kInfoLogSourceFailed);
  }
  return status;
}

}  // namespace zk::recovery
