// File-handle helpers over EFI_FILE_PROTOCOL: file information, size, the directory test,
// directory enumeration and reading a whole file.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zk {

// Owns an open file handle; closes it on destruction unless released.
class FileHandleGuard {
 public:
  FileHandleGuard() = default;
  explicit FileHandleGuard(EFI_FILE_PROTOCOL* file) : file_(file) {}
  FileHandleGuard(const FileHandleGuard&) = delete;
  FileHandleGuard& operator=(const FileHandleGuard&) = delete;
  ~FileHandleGuard() { Reset(); }

  EFI_FILE_PROTOCOL* Get() const { return file_; }
  EFI_FILE_PROTOCOL* operator->() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // For the out-parameter of Open and OpenVolume; closes any previous handle.
  EFI_FILE_PROTOCOL** Receive() {
    Reset();
    return &file_;
  }
  EFI_FILE_PROTOCOL* Release() { return Exchange(file_, static_cast<EFI_FILE_PROTOCOL*>(nullptr)); }
  void Reset() {
    if (file_ != nullptr) {
      // Close always closes the handle (UEFI 2.x 13.5); what it reports is a flush that a
      // caller who wrote checks with Flush before letting go.
      static_cast<void>(file_->Close(file_));
      file_ = nullptr;
    }
  }

 private:
  EFI_FILE_PROTOCOL* file_ = nullptr;
};

// Directory entries are read into a buffer of this size: the record and a name of up to 260
// characters with its terminator.
inline constexpr UINTN kDirectoryEntryBufferSize = 602;
static_assert(kDirectoryEntryBufferSize == SIZE_OF_EFI_FILE_INFO + 261 * sizeof(CHAR16));

// The file's EFI_FILE_INFO in a new pool buffer the caller frees; nullptr on failure.
EFI_FILE_INFO* FileHandleGetInfo(EFI_FILE_PROTOCOL* file);

// File size from EFI_FILE_INFO. EFI_INVALID_PARAMETER for null arguments, else GetInfo's
// error, or EFI_OUT_OF_RESOURCES.
EFI_STATUS FileHandleGetSize(EFI_FILE_PROTOCOL* file, UINT64* size);

inline bool FileInfoIsDirectory(const EFI_FILE_INFO* info) {
  return info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0;
}
// EFI_SUCCESS for a directory, EFI_NOT_FOUND for a file, else the error reading its information.
EFI_STATUS FileHandleIsDirectory(EFI_FILE_PROTOCOL* file);

// Rewinds directory and reads its first entry into a new pool buffer of
// kDirectoryEntryBufferSize bytes, which the caller frees (also after FindNextEntry ends).
//   EFI_SUCCESS            *entry holds the first entry
//   EFI_NOT_FOUND          the directory has no entries
//   EFI_INVALID_PARAMETER  a null argument, or the handle is not a directory
//   EFI_BUFFER_TOO_SMALL   the entry's name is longer than the buffer holds
//   other                  the error of GetInfo, SetPosition or Read
// On any failure *entry is nullptr and nothing is left to free.
EFI_STATUS FindFirstEntry(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO** entry);

// Reads the next entry into the buffer of FindFirstEntry; *noMore becomes true after the last
// one (the buffer's content is then meaningless). Errors as for FindFirstEntry.
EFI_STATUS FindNextEntry(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO* entry, bool* noMore);

// Reads the whole of an open file, from its start, into a new pool buffer the caller frees;
// *size becomes the count read. An empty file gives a null buffer and size 0. A file larger
// than maxSize (0: no limit) gives EFI_BAD_BUFFER_SIZE; a failed read frees the buffer and
// returns the read's status.
EFI_STATUS FileHandleReadAll(EFI_FILE_PROTOCOL* file, void** buffer, UINTN* size, UINT64 maxSize);

}  // namespace zk
