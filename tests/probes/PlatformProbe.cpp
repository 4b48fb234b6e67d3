// Entry point and protocol of the platform library probe (see PlatformProbe.h).
#include "tests/probes/PlatformProbe.h"

#include "emulator/probes/ProbeEntry.h"
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/FileLib.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"

namespace {

// These wrappers give the library routines the EFIAPI convention of the protocol slots. Because
// they run inside this module, the library code and any state it keeps are those of the loaded
// copy, not of the test program.
VOID* EFIAPI ProbeAllocateZeroPool(UINTN size) { return zk::AllocateZeroPool(size); }
VOID* EFIAPI ProbeAllocateCopyPool(UINTN size, const VOID* source) { return zk::AllocateCopyPool(size, source); }
VOID EFIAPI ProbeFreePool(VOID* buffer) { zk::FreePool(buffer); }

CHAR16* EFIAPI ProbeStrDuplicate(const CHAR16* text) { return zk::StrDuplicate(text); }
CHAR8* EFIAPI ProbeAsciiStrDuplicate(const CHAR8* text) { return zk::AsciiStrDuplicate(text); }
// ProbeWiden and ProbeNarrow fill the slots AsciiStrToUnicodeDuplicate and
// UnicodeStrToAsciiDuplicate.
CHAR16* EFIAPI ProbeWiden(const CHAR8* text) { return zk::AsciiStrToUnicodeDuplicate(text); }
CHAR8* EFIAPI ProbeNarrow(const CHAR16* text) { return zk::UnicodeStrToAsciiDuplicate(text); }
// Exactly one argument reaches the variadic routine, and it is a CHAR16 string. The format may
// ignore it, but must not ask for a second argument or one of another type, since nothing checks
// this at run time.
CHAR16* EFIAPI ProbePoolPrint(const CHAR16* format, const CHAR16* argument) { return zk::PoolPrint(format, argument); }
// As above, with two CHAR8 strings as the only arguments a format can use.
CHAR8* EFIAPI ProbeAsciiPoolPrint(const CHAR8* format, const CHAR8* first, const CHAR8* second) {
  return zk::AsciiPoolPrint(format, first, second);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeDuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return zk::DuplicateDevicePath(path);
}
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeAppendPath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                                 const EFI_DEVICE_PATH_PROTOCOL* second) {
  return zk::AppendDevicePath(first, second);
}
// Has the same signature as ProbeAppendPath, but the second argument stands for a single node, not
// a whole path.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeAppendNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                 const EFI_DEVICE_PATH_PROTOCOL* node) {
  return zk::AppendDevicePathNode(path, node);
}
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ProbeFilePath(EFI_HANDLE device, const CHAR16* fileName) {
  return zk::FileDevicePath(device, fileName);
}
CHAR16* EFIAPI ProbePathText(const EFI_DEVICE_PATH_PROTOCOL* path) { return zk::ConvertDevicePathToText(path); }

EFI_FILE_INFO* EFIAPI ProbeGetInfo(EFI_FILE_PROTOCOL* file) { return zk::FileHandleGetInfo(file); }
EFI_STATUS EFIAPI ProbeGetSize(EFI_FILE_PROTOCOL* file, UINT64* size) { return zk::FileHandleGetSize(file, size); }
EFI_STATUS EFIAPI ProbeIsDirectory(EFI_FILE_PROTOCOL* file) { return zk::FileHandleIsDirectory(file); }
EFI_STATUS EFIAPI ProbeFindFirst(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO** entry) {
  return zk::FindFirstEntry(directory, entry);
}
// The library reports the end through a bool, the protocol through a BOOLEAN, so the flag goes
// through a local and is converted.
EFI_STATUS EFIAPI ProbeFindNext(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO* entry, BOOLEAN* noMore) {
  // Starts out false so that *noMore gets a defined value even if the call fails without setting
  // the flag. The caller's pointer is written on every path and must not be null.
  bool end = false;
  const EFI_STATUS status = zk::FindNextEntry(directory, entry, &end);
  *noMore = end ? TRUE : FALSE;
  return status;
}
EFI_STATUS EFIAPI ProbeReadAll(EFI_FILE_PROTOCOL* file, VOID** buffer, UINTN* size, UINT64 maxSize) {
  return zk::FileHandleReadAll(file, buffer, size, maxSize);
}

// The GUID is dereferenced here, so it must not be null. The pointer and count are joined into the
// Span that the library takes, so arrayCount must match the number of entries in packageArrays.
EFI_STATUS EFIAPI ProbeAddPackages(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid,
                                   EFI_HANDLE deviceHandle, const VOID* const* packageArrays, UINTN arrayCount,
                                   EFI_HII_HANDLE* handle) {
  return zk::HiiAddPackages(database, *packageListGuid, deviceHandle,
                            zk::Span<const void* const>(packageArrays, arrayCount), handle);
}
EFI_STATUS EFIAPI ProbeRemovePackages(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle) {
  return zk::HiiRemovePackages(database, handle);
}
// Lets a test observe the guard's destructor: the registration and the end of the guard's life
// both happen within this one call. No device handle is passed on.
EFI_STATUS EFIAPI ProbeAddPackagesGuarded(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid,
                                          const VOID* const* packageArrays, UINTN arrayCount,
                                          EFI_HII_HANDLE* registered) {
  // Declared before the call because Receive() supplies the place where HiiAddPackages stores the
  // handle.
  zk::HiiPackageListGuard guarded(database);
  const EFI_STATUS status = zk::HiiAddPackages(
      database, *packageListGuid, nullptr, zk::Span<const void* const>(packageArrays, arrayCount), guarded.Receive());
  *registered = guarded.Get();
  // The guard is destroyed on the way out, after its handle has been copied to *registered. The
  // caller thus gets the handle as a value to look up or compare, no longer one that the guard
  // holds.
  return status;
}
// Here the GUID pointer is passed on as it is, unlike in ProbeAddPackages, which dereferences it.
EFI_HII_HANDLE* EFIAPI ProbeHiiHandles(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid) {
  return zk::HiiGetHiiHandles(database, packageListGuid);
}
CHAR8* EFIAPI ProbeSupportedLanguages(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle) {
  return zk::HiiGetSupportedLanguages(strings, handle);
}
CHAR16* EFIAPI ProbeGetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                              const CHAR8* language) {
  return zk::HiiGetString(strings, handle, id, language);
}
EFI_STATUS EFIAPI ProbeSetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                 const CHAR16* text, const CHAR8* language) {
  return zk::HiiSetString(strings, handle, id, text, language);
}
// The candidates come as an array and a count, in place of the Span that the library takes; their
// order is kept.
CHAR8* EFIAPI ProbeBestLanguage(const CHAR8* supported, const CHAR8* const* candidates, UINTN candidateCount) {
  return zk::GetBestLanguage(supported, zk::Span<const CHAR8* const>(candidates, candidateCount));
}

// Filled by position, so the order must match the members of PlatformProbeProtocol. The compiler
// catches most mix-ups through the differing signatures, but ProbeAppendPath and ProbeAppendNode
// share one and could be swapped unnoticed. The offset checks in the header do not help there, as
// they cover the layout and not the values.
constinit PlatformProbeProtocol gProbe = {
    ProbeAllocateZeroPool,
    ProbeAllocateCopyPool,
    ProbeFreePool,
    ProbeStrDuplicate,
    ProbeAsciiStrDuplicate,
    ProbeWiden,
    ProbeNarrow,
    ProbePoolPrint,
    ProbeAsciiPoolPrint,
    ProbeDuplicatePath,
    ProbeAppendPath,
    ProbeAppendNode,
    ProbeFilePath,
    ProbePathText,
    ProbeGetInfo,
    ProbeGetSize,
    ProbeIsDirectory,
    ProbeFindFirst,
    ProbeFindNext,
    ProbeReadAll,
    ProbeAddPackages,
    ProbeRemovePackages,
    ProbeAddPackagesGuarded,
    ProbeHiiHandles,
    ProbeSupportedLanguages,
    ProbeGetString,
    ProbeSetString,
    ProbeBestLanguage,
};

}  // namespace

// The GUID and the table must belong together: whoever locates the protocol casts the untyped
// interface to the struct without a further check.
ZK_PROBE_ENTRY_POINT { return zk::probe::StartProbe(imageHandle, systemTable, gPlatformProbeProtocolGuid, &gProbe); }
