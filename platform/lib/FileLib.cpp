#include "platform/lib/FileLib.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/Status.h"

namespace zk {
namespace {

// One Read of a directory entry into the fixed buffer. *noMore when the directory is at its end.
EFI_STATUS ReadEntry(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO* entry, bool* noMore) {
  // A shorter name than the last entry's must not pick up its tail when the file system leaves
  // the name unterminated.
  ZeroMem(entry, kDirectoryEntryBufferSize);
  UINTN size = kDirectoryEntryBufferSize;
  const EFI_STATUS status = directory->Read(directory, &size, entry);
  if (EFI_ERROR(status)) {
    return status;
  }
  *noMore = size == 0;
  if (size != 0 && (size < SIZE_OF_EFI_FILE_INFO || size > kDirectoryEntryBufferSize)) {
    return EFI_DEVICE_ERROR;
  }
  // Keep the name terminated whatever the file system wrote.
  reinterpret_cast<CHAR16*>(entry)[kDirectoryEntryBufferSize / sizeof(CHAR16) - 1] = 0;
  return EFI_SUCCESS;
}

// The file's information by the two-step size protocol of GetInfo.
EFI_STATUS ReadInfo(EFI_FILE_PROTOCOL* file, PoolPtr<EFI_FILE_INFO>& info) {
  if (file == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN size = 0;
  const EFI_STATUS probe = file->GetInfo(file, &gEfiFileInfoGuid, &size, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(probe) ? probe : EFI_DEVICE_ERROR;
  }
  if (size < SIZE_OF_EFI_FILE_INFO) {
    return EFI_DEVICE_ERROR;
  }
  // Room for a terminator the record may lack.
  info.Reset(static_cast<EFI_FILE_INFO*>(AllocateZeroPool(size + sizeof(CHAR16))));
  if (!info) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &size, info.Get());
  if (EFI_ERROR(status)) {
    info.Reset();
  }
  return status;
}

}  // namespace

EFI_FILE_INFO* FileHandleGetInfo(EFI_FILE_PROTOCOL* file) {
  PoolPtr<EFI_FILE_INFO> info;
  return EFI_ERROR(ReadInfo(file, info)) ? nullptr : info.Release();
}

EFI_STATUS FileHandleGetSize(EFI_FILE_PROTOCOL* file, UINT64* size) {
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<EFI_FILE_INFO> info;
  const EFI_STATUS status = ReadInfo(file, info);
  if (!EFI_ERROR(status)) {
    *size = info->FileSize;
  }
  return status;
}

EFI_STATUS FileHandleIsDirectory(EFI_FILE_PROTOCOL* file) {
  PoolPtr<EFI_FILE_INFO> info;
  const EFI_STATUS status = ReadInfo(file, info);
  if (EFI_ERROR(status)) {
    return status;
  }
  return FileInfoIsDirectory(info.Get()) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FindFirstEntry(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO** entry) {
  if (directory == nullptr || entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *entry = nullptr;
  const EFI_STATUS isDirectory = FileHandleIsDirectory(directory);
  if (isDirectory == EFI_NOT_FOUND) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(isDirectory)) {
    return isDirectory;
  }
  EFI_STATUS status = directory->SetPosition(directory, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<EFI_FILE_INFO> buffer(static_cast<EFI_FILE_INFO*>(AllocateZeroPool(kDirectoryEntryBufferSize)));
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  bool noMore = false;
  status = ReadEntry(directory, buffer.Get(), &noMore);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (noMore) {
    return EFI_NOT_FOUND;
  }
  *entry = buffer.Release();
  return EFI_SUCCESS;
}

EFI_STATUS FindNextEntry(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO* entry, bool* noMore) {
  if (directory == nullptr || entry == nullptr || noMore == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *noMore = false;
  return ReadEntry(directory, entry, noMore);
}

EFI_STATUS FileHandleReadAll(EFI_FILE_PROTOCOL* file, void** buffer, UINTN* size, UINT64 maxSize) {
  if (file == nullptr || buffer == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  *size = 0;
  UINT64 fileSize = 0;
  EFI_STATUS status = FileHandleGetSize(file, &fileSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (maxSize != 0 && fileSize > maxSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (fileSize == 0) {
    return EFI_SUCCESS;
  }
  PoolPtr<UINT8> data(static_cast<UINT8*>(AllocateZeroPool(fileSize)));
  if (!data) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->SetPosition(file, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  // A read may return less than asked; keep going until the end of the file.
  UINTN done = 0;
  while (done < fileSize) {
    UINTN chunk = fileSize - done;
    const UINTN asked = chunk;
    status = file->Read(file, &chunk, data.Get() + done);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (chunk > asked) {
      return EFI_DEVICE_ERROR;  // a file system that claims more than the buffer held
    }
    if (chunk == 0) {
      break;
    }
    done += chunk;
  }
  *size = done;
  *buffer = data.Release();
  return EFI_SUCCESS;
}

}  // namespace zk
