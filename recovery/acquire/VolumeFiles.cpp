#include "recovery/acquire/VolumeFiles.h"

#include "platform/lib/FileLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "recovery/acquire/VolumePaths.h"

namespace zk::recovery {
namespace {

constexpr UINTN kComponentChars = 100;

// No tree a recovery writes comes near these. A walk that goes deeper is following a damaged
// directory (one whose first cluster is an ancestor's, so that it contains itself) and stops
// there instead of recursing until the stack or the pool runs out.
constexpr UINTN kMaxTreeDepth = 64;
constexpr UINTN kMaxTreePathChars = 4096;

// How far a tree walk has come: directory levels below its start and the characters of the
// path from there.
struct TreePosition {
  UINTN Levels;
  UINTN PathChars;
};

// The position of entry name below parent; false when it lies beyond the bounds.
bool Descend(const TreePosition& parent, const CHAR16* name, TreePosition* child) {
  child->Levels = parent.Levels + 1;
  child->PathChars = parent.PathChars + (parent.Levels == 0 ? 0 : 1) + StrLen(name);
  return child->Levels <= kMaxTreeDepth && child->PathChars <= kMaxTreePathChars;
}

EFI_STATUS MapVolumeFull(EFI_STATUS status) { return status == EFI_VOLUME_FULL ? EFI_OUT_OF_RESOURCES : status; }

bool IsDot(const CHAR16* name) { return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0)); }

bool IsSeparator(CHAR16 c) { return c == u'/' || c == u'\\'; }

// An information record of an open handle (EFI_FILE_INFO, EFI_FILE_SYSTEM_INFO...) in a new
// pool buffer: the size query, then the read.
template <typename Info>
EFI_STATUS GetHandleInfo(EFI_FILE_PROTOCOL* file, const EFI_GUID& type, PoolPtr<Info>* info) {
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file, &type, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  }
  PoolPtr<Info> buffer(static_cast<Info*>(AllocateZeroPool(size)));
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = file->GetInfo(file, &type, &size, buffer.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  *info = Move(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS GetFileInfo(EFI_FILE_PROTOCOL* file, PoolPtr<EFI_FILE_INFO>* info) {
  return GetHandleInfo(file, gEfiFileInfoGuid, info);
}

// The size of the volume a file lies on, from its file-system information.
EFI_STATUS GetVolumeSize(EFI_FILE_PROTOCOL* file, UINT64* volumeSize) {
  PoolPtr<EFI_FILE_SYSTEM_INFO> info;
  const EFI_STATUS status = GetHandleInfo(file, gEfiFileSystemInfoGuid, &info);
  if (!EFI_ERROR(status)) {
    *volumeSize = info->VolumeSize;
  }
  return status;
}

// Walks the entries of a directory with the file-handle library: Next() gives one entry at a
// time (NULL at the end) and Status() the status of the reads. A handle that is not a
// directory, or an empty directory, yields nothing and EFI_SUCCESS.
class DirectoryWalk {
 public:
  explicit DirectoryWalk(EFI_FILE_PROTOCOL* dir) : dir_(dir) {}

  const EFI_FILE_INFO* Next() {
    if (done_) {
      return nullptr;
    }
    if (!entry_) {
      status_ = FindFirstEntry(dir_, entry_.Receive());
      if (status_ == EFI_NOT_FOUND || status_ == EFI_INVALID_PARAMETER) {
        status_ = EFI_SUCCESS;  // empty, or not a directory
      }
      done_ = !entry_;
      return entry_.Get();
    }
    bool noMore = false;
    status_ = FindNextEntry(dir_, entry_.Get(), &noMore);
    done_ = EFI_ERROR(status_) || noMore;
    return done_ ? nullptr : entry_.Get();
  }

  EFI_STATUS Status() const { return status_; }

 private:
  EFI_FILE_PROTOCOL* dir_;
  PoolPtr<EFI_FILE_INFO> entry_;
  EFI_STATUS status_ = EFI_SUCCESS;
  bool done_ = false;
};

}  // namespace

EFI_FILE_PROTOCOL* OpenVolumeRoot(EFI_HANDLE handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  void* interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiSimpleFileSystemProtocolGuid, &interface)) || interface == nullptr) {
    return nullptr;
  }
  auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  EFI_FILE_PROTOCOL* root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) {
    return nullptr;
  }
  return root;
}

EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL* dir, const CHAR16* name, void** buffer, UINTN* size, UINTN maxSize) {
  if (dir == nullptr || name == nullptr || buffer == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*buffer != nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  FileHandleGuard file;
  EFI_STATUS status = dir->Open(dir, file.Receive(), name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<EFI_FILE_INFO> info;
  if (EFI_ERROR(GetFileInfo(file.Get(), &info))) {
    return EFI_DEVICE_ERROR;
  }
  const UINT64 fileSize = info->FileSize;
  *size = static_cast<UINTN>(fileSize);
  if (maxSize != 0 && fileSize > maxSize) {
    return EFI_LOAD_ERROR;
  }
  if (fileSize == 0) {
    return EFI_SUCCESS;
  }
  // A damaged directory entry may claim any size; what the volume cannot hold is not allocated.
  UINT64 volumeSize = 0;
  if (!EFI_ERROR(GetVolumeSize(file.Get(), &volumeSize)) && fileSize > volumeSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  PoolPtr<UINT8> data(static_cast<UINT8*>(AllocateZeroPool(static_cast<UINTN>(fileSize))));
  if (!data) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN read = static_cast<UINTN>(fileSize);
  status = file->Read(file.Get(), &read, data.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  if (read > fileSize) {
    return EFI_DEVICE_ERROR;  // more than the buffer holds: nothing of it can be trusted
  }
  *size = read;
  *buffer = data.Release();
  return EFI_SUCCESS;
}

EFI_STATUS ReadFileFromVolume(EFI_HANDLE handle, const CHAR16* name, void** buffer, UINTN* size, UINTN maxSize) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FileHandleGuard root(OpenVolumeRoot(handle));
  if (root.Get() == nullptr) {
    return EFI_NOT_FOUND;
  }
  return ReadWholeFile(root.Get(), name, buffer, size, maxSize);
}

EFI_STATUS WriteWholeFile(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const void* data, UINTN size) {
  if (dir == nullptr || name == nullptr || (data == nullptr && size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  FileHandleGuard file;
  EFI_STATUS status = dir->Open(dir, file.Receive(), name, kFileModeCreate, 0);
  if (EFI_ERROR(status)) {
    return MapVolumeFull(status);
  }
  status = file->SetPosition(file.Get(), 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINTN written = size;
  status = file->Write(file.Get(), &written, data);
  if (EFI_ERROR(status)) {
    return MapVolumeFull(status);
  }
  // A file that was longer before keeps no stale tail.
  PoolPtr<EFI_FILE_INFO> info;
  status = GetFileInfo(file.Get(), &info);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (info->FileSize > size) {
    info->FileSize = size;
    status = file->SetInfo(file.Get(), &gEfiFileInfoGuid, static_cast<UINTN>(info->Size), info.Get());
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return file->Flush(file.Get());
}

EFI_STATUS WriteFileToVolume(const void* data, UINTN size, EFI_HANDLE handle, const CHAR16* name) {
  if (handle == nullptr || name == nullptr || (data != nullptr && size == 0) || (data == nullptr && size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  FileHandleGuard root(OpenVolumeRoot(handle));
  if (root.Get() == nullptr) {
    return EFI_NOT_FOUND;
  }
  return WriteWholeFile(root.Get(), name, data, size);
}

EFI_STATUS CreatePathDirectories(const CHAR16* path, EFI_FILE_PROTOCOL* dir) {
  if (path == nullptr || dir == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsSeparator(*path)) {
    ++path;
  }
  // Only the directories before the last separator go through the component buffer; the file
  // name after it is never created here, so its length is the file system's to judge.
  const CHAR16* last = nullptr;
  for (const CHAR16* p = path; *p != 0; ++p) {
    if (IsSeparator(*p)) {
      last = p;
    }
  }
  CHAR16 component[kComponentChars];
  UINTN length = 0;
  EFI_STATUS lastCreate = EFI_SUCCESS;
  for (; last != nullptr && path <= last; ++path) {
    if (!IsSeparator(*path)) {
      if (length + 1 >= kComponentChars) {
        return EFI_INVALID_PARAMETER;  // a directory name longer than 99 characters
      }
      component[length++] = *path;
      continue;
    }
    component[length] = 0;
    FileHandleGuard sub;
    EFI_STATUS status = dir->Open(dir, sub.Receive(), component, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) {
      status = dir->Open(dir, sub.Receive(), component, kFileModeCreate, EFI_FILE_DIRECTORY);
    }
    if (!EFI_ERROR(status)) {
      return CreatePathDirectories(path, sub.Get());
    }
    // Neither found nor made: try the longer name (a/b for a path a/b/c) in the same directory.
    lastCreate = status;
    if (length + 1 >= kComponentChars) {
      return EFI_INVALID_PARAMETER;
    }
    component[length++] = *path;
  }
  return lastCreate;
}

namespace {

EFI_STATUS DeleteTreeAt(EFI_FILE_PROTOCOL* dir, const CHAR16* basePath, const CHAR16* const* keepList,
                        UINTN keepCount, const TreePosition& at) {
  DirectoryWalk walk(dir);
  while (const EFI_FILE_INFO* entry = walk.Next()) {
    if (IsDot(entry->FileName)) {
      continue;
    }
    TreePosition below{};
    if (!Descend(at, entry->FileName, &below)) {
      return EFI_VOLUME_CORRUPTED;
    }
    PoolPtr<CHAR16> path(JoinPath(basePath, entry->FileName));
    if (!path && keepCount != 0 && keepList != nullptr) {
      continue;  // without its path the entry cannot be held against the keep list: left alone
    }
    const bool isDirectory = (entry->Attribute & EFI_FILE_DIRECTORY) != 0;
    FileHandleGuard child;
    if (EFI_ERROR(dir->Open(dir, child.Receive(), entry->FileName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
      continue;
    }
    // Other failures inside a sub-directory leave what could not go; a walk beyond the bounds
    // stops everything, so that nothing is deleted on the strength of a damaged directory.
    if (isDirectory &&
        DeleteTreeAt(child.Get(), path.Get(), keepList, keepCount, below) == EFI_VOLUME_CORRUPTED) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (path && IsProtectedPath(path.Get(), keepList, keepCount)) {
      continue;
    }
    EFI_FILE_PROTOCOL* target = child.Release();
    (void)target->Delete(target);  // closes the handle whether or not the entry went
  }
  return walk.Status();
}

EFI_STATUS CopyTreeAt(EFI_FILE_PROTOCOL* src, EFI_FILE_PROTOCOL* dst, const TreePosition& at) {
  DirectoryWalk walk(src);
  while (const EFI_FILE_INFO* entry = walk.Next()) {
    if (IsDot(entry->FileName)) {
      continue;
    }
    TreePosition below{};
    if (!Descend(at, entry->FileName, &below)) {
      return EFI_VOLUME_CORRUPTED;
    }
    EFI_STATUS status = EFI_SUCCESS;
    if ((entry->Attribute & EFI_FILE_DIRECTORY) != 0) {
      FileHandleGuard from;
      FileHandleGuard to;
      status = src->Open(src, from.Receive(), entry->FileName, EFI_FILE_MODE_READ, 0);
      if (!EFI_ERROR(status)) {
        status = dst->Open(dst, to.Receive(), entry->FileName, kFileModeCreate, EFI_FILE_DIRECTORY);
      }
      if (!EFI_ERROR(status)) {
        status = CopyTreeAt(from.Get(), to.Get(), below);
      }
    } else {
      PoolPtr<UINT8> data;
      UINTN size = 0;
      status = ReadWholeFile(src, entry->FileName, data.ReceiveVoid(), &size, 0);
      if (!EFI_ERROR(status)) {
        status = WriteWholeFile(dst, entry->FileName, data.Get(), size);
      }
    }
    // A copy that is not whole must not pass for one (the embedded-device refresh relies on it).
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return walk.Status();
}

}  // namespace

EFI_STATUS DeleteTree(EFI_FILE_PROTOCOL* dir, const CHAR16* basePath, const CHAR16* const* keepList, UINTN keepCount) {
  if (dir == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return DeleteTreeAt(dir, basePath, keepList, keepCount, TreePosition{0, 0});
}

EFI_STATUS CopyTree(EFI_FILE_PROTOCOL* src, EFI_FILE_PROTOCOL* dst) {
  if (src == nullptr || dst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CopyTreeAt(src, dst, TreePosition{0, 0});
}

}  // namespace zk::recovery
