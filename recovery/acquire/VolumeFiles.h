// Whole-file and whole-tree operations on FAT volumes through the Simple File System and File
// protocols. Every operation frees what it allocated and closes what it opened.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zk::recovery {

inline constexpr UINT64 kFileModeCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// Root directory of the handle's file system; NULL for a NULL handle or any failure.
EFI_FILE_PROTOCOL* OpenVolumeRoot(EFI_HANDLE handle);

// Reads name (relative to dir) into a new pool buffer (NULL for an empty file).
// EFI_INVALID_PARAMETER: a NULL argument. EFI_BAD_BUFFER_SIZE: *buffer not NULL on entry.
// EFI_DEVICE_ERROR: no file information, or a read that claims more than was asked for.
// EFI_LOAD_ERROR: larger than maxSize (0 = no limit). EFI_VOLUME_CORRUPTED: larger than the
// volume it lies on. EFI_OUT_OF_RESOURCES, or the status of the open or the read. On success
// *size is what the read returned.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL* dir, const CHAR16* name, void** buffer, UINTN* size, UINTN maxSize);
// As ReadWholeFile, relative to the volume root; EFI_NOT_FOUND when there is no file system.
EFI_STATUS ReadFileFromVolume(EFI_HANDLE handle, const CHAR16* name, void** buffer, UINTN* size, UINTN maxSize);

// Creates or opens name and writes size bytes at its start; a longer old file is cut to size.
// EFI_VOLUME_FULL is reported as EFI_OUT_OF_RESOURCES.
EFI_STATUS WriteWholeFile(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const void* data, UINTN size);
// As WriteWholeFile at the volume root. EFI_INVALID_PARAMETER also for data present with size 0
// or absent with a size; EFI_NOT_FOUND when there is no file system.
EFI_STATUS WriteFileToVolume(const void* data, UINTN size, EFI_HANDLE handle, const CHAR16* name);

// Creates every directory named before the last separator of path, inside dir.
// EFI_INVALID_PARAMETER also for a directory part of more than 99 characters (the file name
// after the last separator is not limited here).
EFI_STATUS CreatePathDirectories(const CHAR16* path, EFI_FILE_PROTOCOL* dir);

// Both tree walks stop with EFI_VOLUME_CORRUPTED at a directory more than 64 levels below dir or
// a path of more than 4096 characters from it (a damaged directory that contains itself);
// nothing is deleted or copied after that point.

// Deletes everything inside dir except the paths IsProtectedPath finds in keepList.
EFI_STATUS DeleteTree(EFI_FILE_PROTOCOL* dir, const CHAR16* basePath, const CHAR16* const* keepList, UINTN keepCount);

// Copies everything inside src into dst; stops at the first entry that cannot be opened, read,
// created or written and returns that status (what was copied before it stays).
EFI_STATUS CopyTree(EFI_FILE_PROTOCOL* src, EFI_FILE_PROTOCOL* dst);

}  // namespace zk::recovery
