// A test driver built from the recovery driver's library: its entry installs this protocol,
// through which the storage tests call the volume and recovery-media routines of a copy loaded
// fresh at every boot, so no driver state outlives the machine it ran on.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

// The entry installs the table under this GUID and callers find it by the same constant. Nothing
// in the table states a version, so both sides must be built from the same slot layout.
inline constexpr EFI_GUID gRecoveryStorageProbeProtocolGuid = {
    0x952CB484, 0xEBAD, 0x4A04, {0x85, 0xB9, 0x54, 0x01, 0xB6, 0x4D, 0x93, 0x98}};

// Each slot is the recovery library's function of the same name (recovery/acquire/VolumeFiles.h,
// recovery/acquire/VolumePaths.h, recovery/media/RecoveryVolume.h, recovery/media/EmbeddedVolume.h);
// FreePool frees what ReadWholeFile, ReadFileFromVolume and JoinPath returned.
struct RecoveryStorageProbeProtocol {
  EFI_FILE_PROTOCOL*(EFIAPI* OpenVolumeRoot)(EFI_HANDLE handle);
  // Reads relative to an open directory, whereas ReadFileFromVolume starts from a volume's handle.
  // Both return the contents through *buffer and the length through *size.
  EFI_STATUS(EFIAPI* ReadWholeFile)
  (EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size, UINTN maxSize);
  EFI_STATUS(EFIAPI* ReadFileFromVolume)
  (EFI_HANDLE handle, const CHAR16* name, VOID** buffer, UINTN* size, UINTN maxSize);
  EFI_STATUS(EFIAPI* WriteWholeFile)(EFI_FILE_PROTOCOL* dir, const CHAR16* name, const VOID* data, UINTN size);
  EFI_STATUS(EFIAPI* WriteFileToVolume)(const VOID* data, UINTN size, EFI_HANDLE handle, const CHAR16* name);
  EFI_STATUS(EFIAPI* CreatePathDirectories)(const CHAR16* path, EFI_FILE_PROTOCOL* dir);
  // keepList is an array of keepCount string pointers; its length comes from the count, not from a
  // closing null entry.
  EFI_STATUS(EFIAPI* DeleteTree)
  (EFI_FILE_PROTOCOL* dir, const CHAR16* basePath, const CHAR16* const* keepList, UINTN keepCount);
  EFI_STATUS(EFIAPI* CopyTree)(EFI_FILE_PROTOCOL* src, EFI_FILE_PROTOCOL* dst);
  CHAR16*(EFIAPI* JoinPath)(const CHAR16* base, const CHAR16* name);
  // Takes the same kind of list as DeleteTree, an array of strings with an explicit count.
  BOOLEAN(EFIAPI* IsProtectedPath)(const CHAR16* path, const CHAR16* const* list, UINTN count);
  EFI_STATUS(EFIAPI* CheckManifestPath)(const CHAR16* path);
  // The partition's handle comes back through the pointer, while the EFI_STATUS tells whether
  // there is one to use.
  EFI_STATUS(EFIAPI* CreateRecoveryVolume)(EFI_HANDLE* partition);
  EFI_STATUS(EFIAPI* InitializeGptDisk)(EFI_HANDLE handle);
  EFI_STATUS(EFIAPI* AddRecoveryPartition)(EFI_HANDLE handle, EFI_HANDLE* partition);
  EFI_STATUS(EFIAPI* FindRecoveryPartition)(EFI_HANDLE* result);
  EFI_STATUS(EFIAPI* FormatFat32Volume)(EFI_HANDLE handle);
  EFI_STATUS(EFIAPI* FindEmbeddedRecoveryVolume)(EFI_HANDLE* handle);
  // Releases memory through the driver's own library, so that a caller in another image need not
  // know how it was allocated.
  VOID(EFIAPI* FreePool)(VOID* buffer);
};
// These checks pin the table's binary layout, with 8 bytes for each function pointer on a 64-bit
// build. The slot at index n lies at 8 * n: IsProtectedPath has index 9 and so offset 72.
// Inserting or moving a slot shifts the ones behind it and stops the build, so add new slots at
// the end and extend this list.
static_assert(offsetof(RecoveryStorageProbeProtocol, OpenVolumeRoot) == 0);
static_assert(offsetof(RecoveryStorageProbeProtocol, ReadWholeFile) == 8);
static_assert(offsetof(RecoveryStorageProbeProtocol, ReadFileFromVolume) == 16);
static_assert(offsetof(RecoveryStorageProbeProtocol, WriteWholeFile) == 24);
static_assert(offsetof(RecoveryStorageProbeProtocol, WriteFileToVolume) == 32);
static_assert(offsetof(RecoveryStorageProbeProtocol, CreatePathDirectories) == 40);
static_assert(offsetof(RecoveryStorageProbeProtocol, DeleteTree) == 48);
static_assert(offsetof(RecoveryStorageProbeProtocol, CopyTree) == 56);
static_assert(offsetof(RecoveryStorageProbeProtocol, JoinPath) == 64);
static_assert(offsetof(RecoveryStorageProbeProtocol, IsProtectedPath) == 72);
static_assert(offsetof(RecoveryStorageProbeProtocol, CheckManifestPath) == 80);
static_assert(offsetof(RecoveryStorageProbeProtocol, CreateRecoveryVolume) == 88);
static_assert(offsetof(RecoveryStorageProbeProtocol, InitializeGptDisk) == 96);
static_assert(offsetof(RecoveryStorageProbeProtocol, AddRecoveryPartition) == 104);
static_assert(offsetof(RecoveryStorageProbeProtocol, FindRecoveryPartition) == 112);
static_assert(offsetof(RecoveryStorageProbeProtocol, FormatFat32Volume) == 120);
static_assert(offsetof(RecoveryStorageProbeProtocol, FindEmbeddedRecoveryVolume) == 128);
static_assert(offsetof(RecoveryStorageProbeProtocol, FreePool) == 136);
// 18 slots of 8 bytes make 144. This catches a slot appended at the end, which leaves the offsets
// above unchanged but would raise the size to 152.
static_assert(sizeof(RecoveryStorageProbeProtocol) == 144);
