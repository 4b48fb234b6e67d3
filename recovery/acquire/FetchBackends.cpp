/*
 * Reads one file into a pool buffer from a network download service, the embedded recovery device
 * or a labelled local volume, through three functions of one signature. The network path copies
 * the URL to ASCII and, when a size is declared, sets the service's expected-size option before
 * the download and restores it afterwards. The two volume paths first find a volume handle, then
 * share one helper that converts separators and reads the file. They fold their failures into one
 * status, while the network path passes on the status it got. No state is kept here between calls.
 */
#include "recovery/acquire/FetchBackends.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/acquire/VolumePaths.h"
#include "recovery/media/EmbeddedVolume.h"

namespace zk::recovery {
namespace {

constexpr CHAR16 kLocalVolumeLabel[] = u"LZ_AED";

void Report(ProgressCallback progress, UINT64 total, UINT64 done) {
  if (progress != nullptr) {
    progress(total, done);
  }
}

// Reads name from the volume with the incoming size as the limit; the size becomes the count read.
// The file system takes only '\' between parts, and manifests may use '/'.
EFI_STATUS ReadFromVolume(EFI_HANDLE volume, const CHAR16* name, void** buffer, UINT64* size) {
  // The name is const and ConvertSeparators works in place, so a private copy, terminator
  // included, is changed instead.
  PoolPtr<CHAR16> path(static_cast<CHAR16*>(AllocateCopyPool((StrLen(name) + 1) * sizeof(CHAR16), name)));
  if (!path) {
    return EFI_OUT_OF_RESOURCES;
  }
  ConvertSeparators(path.Get(), SeparatorsToBackslash);
  UINTN read = 0;
  const EFI_STATUS status = ReadFileFromVolume(volume, path.Get(), buffer, &read, static_cast<UINTN>(*size));
  if (EFI_ERROR(status)) {
    return status;
  }
  *size = read;
  return EFI_SUCCESS;
}

// Whether the volume's label is "LZ_AED", read within the size GetInfo gives and never past it.
bool HasLocalLabel(EFI_HANDLE handle) {
  EFI_FILE_PROTOCOL* root = OpenVolumeRoot(handle);
  if (root == nullptr) {
    return false;
  }
  // The first GetInfo call has no buffer and a size of 0, so EFI_BUFFER_TOO_SMALL is the expected
  // answer and brings the size to allocate. Any other answer counts as no match.
  UINTN size = 0;
  bool match = false;
  if (root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, nullptr) == EFI_BUFFER_TOO_SMALL && size != 0) {
    PoolPtr<CHAR16> label(static_cast<CHAR16*>(AllocateZeroPool(size)));
    if (label && !EFI_ERROR(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, label.Get()))) {
      const UINTN characters = size / sizeof(CHAR16);
      constexpr UINTN kLength = CountOf(kLocalVolumeLabel) - 1;
      // The label may come with or without a terminator. At least 6 characters must be there
      // before 12 bytes are compared, and then the text must end: "LZ_AED" in 12 bytes matches by
      // its count, in 14 bytes by the zero at index 6, while "LZ_AED2" has '2' there and fails.
      match = characters >= kLength && CompareMem(label.Get(), kLocalVolumeLabel, kLength * sizeof(CHAR16)) == 0 &&
              (characters == kLength || label[kLength] == 0);
    }
  }
  root->Close(root);
  return match;
}

EFI_STATUS FindLocalVolume(EFI_HANDLE* volume) {
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count,
                                        handles.Receive())) ||
      count == 0) {
    return EFI_NOT_FOUND;
  }
  for (UINTN i = 0; i < count; ++i) {
    void* marker = nullptr;
    // The marker may be installed with a NULL interface, so its presence shows in the status and
    // not in the pointer. The check comes first, so a marked volume is skipped without being
    // opened.
    if (!EFI_ERROR(gBS->HandleProtocol(handles[i], &gExcludedVolumeMarkerGuid, &marker))) {
      continue;
    }
    if (HasLocalLabel(handles[i])) {
      *volume = handles[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS NetworkFetch(const CHAR16* url, void** buffer, UINT64* size, const UINT64* expectedSize,
                        ProgressCallback progress) {
  if (url == nullptr || buffer == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gRecoveryDownloadProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* download = static_cast<RecoveryDownloadProtocol*>(interface);
  // The URL may carry credentials: its ASCII copy is wiped before it goes back to the pool.
  const UINTN length = StrLen(url);
  SecretBuffer ascii;
  ascii.Adopt(AllocatePool(length + 1), length + 1);
  auto* text = static_cast<CHAR8*>(ascii.Get());
  if (text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The inclusive bound carries the terminator across, which fills the length + 1 bytes exactly.
  for (UINTN i = 0; i <= length; ++i) {
    text[i] = static_cast<CHAR8>(url[i]);
  }
  // Without a declared size the service's option is left as it stands, so there is nothing to
  // restore.
  if (expectedSize == nullptr) {
    return download->Download(download, text, buffer, size, progress);
  }
  UINT64 saved = 0;
  status = download->GetOption(download, DOWNLOAD_OPTION_EXPECTED_SIZE, &saved);
  // An option that was not set before is no error: 0 is what gets written back after the download.
  if (status == EFI_NOT_FOUND) {
    saved = 0;
  } else if (EFI_ERROR(status)) {
    return status;
  }
  status = download->SetOption(download, DOWNLOAD_OPTION_EXPECTED_SIZE, expectedSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = download->Download(download, text, buffer, size, progress);
  // The restore runs before the download's status is looked at, so a failed download does not
  // leave its expected size behind for the next user of the service.
  const EFI_STATUS restored = download->SetOption(download, DOWNLOAD_OPTION_EXPECTED_SIZE, &saved);
  // A failed restore turns a good download into an error, and the buffer is freed because callers
  // own it on success only. When both steps fail, the download's status is the one returned.
  if (!EFI_ERROR(status) && EFI_ERROR(restored)) {
    FreePool(*buffer);
    *buffer = nullptr;
    return restored;
  }
  return status;
}

EFI_STATUS EmbeddedDeviceFetch(const CHAR16* name, void** buffer, UINT64* size, const UINT64* expectedSize,
                               ProgressCallback progress) {
  (void)expectedSize;
  Report(progress, 100, 5);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (name != nullptr && buffer != nullptr && size != nullptr) {
    EFI_HANDLE volume = nullptr;
    status = FindEmbeddedRecoveryVolume(&volume);
    if (!EFI_ERROR(status)) {
      status = ReadFromVolume(volume, name, buffer, size);
    }
  }
  // Completion is reported on failure too, so a progress display does not stay at 5 percent.
  Report(progress, 100, 100);
  return EFI_ERROR(status) ? ErrBadFileHash : EFI_SUCCESS;
}

EFI_STATUS LocalDriveFetch(const CHAR16* name, void** buffer, UINT64* size, const UINT64* expectedSize,
                           ProgressCallback progress) {
  (void)expectedSize;
  EFI_HANDLE volume = nullptr;
  // Without a matching volume the function returns before any progress is reported, unlike the
  // embedded device's path.
  if (EFI_ERROR(FindLocalVolume(&volume))) {
    return ErrBadFileHash;
  }
  Report(progress, 100, 5);
  const EFI_STATUS status = name == nullptr || buffer == nullptr || size == nullptr
                                ? EFI_INVALID_PARAMETER
                                : ReadFromVolume(volume, name, buffer, size);
  Report(progress, 100, 100);
  return EFI_ERROR(status) ? ErrBadFileHash : EFI_SUCCESS;
}

}  // namespace zk::recovery
