// A driver module built from the recovery driver's library whose entry installs this protocol:
// the fuzz targets call the library's routines that reach firmware services through it, in a
// copy loaded into the target's machine, so the library's globals are those of that machine and
// never the host's. The routines that call no service the targets keep calling directly.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "recovery/acquire/ManifestParser.h"
#include "recovery/boot/LoadOption.h"
#include "recovery/core/RecoveryConfig.h"

inline constexpr EFI_GUID gRecoveryFuzzProbeProtocolGuid = {
    0x23506205, 0x032C, 0x4542, {0xB3, 0x89, 0xA4, 0x80, 0x07, 0x31, 0x20, 0x8D}};

// Each slot is the library's function of the same name; FreePool frees what a slot returned in
// pool. IsProtectedPath tests against the library's own protected list, and DeleteTree (from
// the directory itself) keeps that list.
struct RecoveryFuzzProbeProtocol {
  VOID(EFIAPI* FreePool)(VOID* buffer);
  // Device paths
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* DuplicateDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* path);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* first,
                                                      const EFI_DEVICE_PATH_PROTOCOL* second);
  CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* path);
  // Load options
  EFI_STATUS(EFIAPI* InitializeLoadOption)
  (zk::recovery::LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes, const CHAR16* description,
   const EFI_DEVICE_PATH_PROTOCOL* filePath, const VOID* optionalData, UINT32 optionalDataSize,
   const OptionTrailer* trailer);
  EFI_STATUS(EFIAPI* FreeLoadOption)(zk::recovery::LoadOption* option);
  // HOB list
  UINT64(EFIAPI* TimeBaseFromHob)();
  // Manifests and volume paths
  EFI_STATUS(EFIAPI* WalkManifestEntries)
  (const UINT8* manifest, UINTN size, zk::recovery::ManifestEntryVisitor visitor, VOID* context,
   zk::recovery::ManifestWalkEnd* end);
  CHAR16*(EFIAPI* JoinPath)(const CHAR16* base, const CHAR16* name);
  BOOLEAN(EFIAPI* IsProtectedPath)(const CHAR16* path);
  // Notification channel
  EFI_STATUS(EFIAPI* ExchangeNotification)(UINT8 code, VOID* record, UINTN* length);
  EFI_STATUS(EFIAPI* FetchRequestToken)();
  // Recovery settings
  EFI_STATUS(EFIAPI* LoadRecoveryConfig)(UINT32 mode, zk::recovery::RecoveryConfig* config);
  VOID(EFIAPI* FreeRecoveryConfig)(zk::recovery::RecoveryConfig* config);
  EFI_STATUS(EFIAPI* ComposeDownloadUrl)(const zk::recovery::RecoveryConfig* config, CHAR8** url);
  // Volume files
  EFI_FILE_PROTOCOL*(EFIAPI* OpenVolumeRoot)(EFI_HANDLE handle);
  EFI_STATUS(EFIAPI* ReadWholeFile)(EFI_FILE_PROTOCOL* dir, const CHAR16* name, VOID** buffer, UINTN* size,
                                    UINTN maxSize);
  EFI_STATUS(EFIAPI* CopyTree)(EFI_FILE_PROTOCOL* source, EFI_FILE_PROTOCOL* destination);
  EFI_STATUS(EFIAPI* DeleteTree)(EFI_FILE_PROTOCOL* dir);
};
static_assert(offsetof(RecoveryFuzzProbeProtocol, FreePool) == 0);
static_assert(offsetof(RecoveryFuzzProbeProtocol, DuplicateDevicePath) == 8);
static_assert(offsetof(RecoveryFuzzProbeProtocol, AppendDevicePath) == 16);
static_assert(offsetof(RecoveryFuzzProbeProtocol, ConvertDevicePathToText) == 24);
static_assert(offsetof(RecoveryFuzzProbeProtocol, InitializeLoadOption) == 32);
static_assert(offsetof(RecoveryFuzzProbeProtocol, FreeLoadOption) == 40);
static_assert(offsetof(RecoveryFuzzProbeProtocol, TimeBaseFromHob) == 48);
static_assert(offsetof(RecoveryFuzzProbeProtocol, WalkManifestEntries) == 56);
static_assert(offsetof(RecoveryFuzzProbeProtocol, JoinPath) == 64);
static_assert(offsetof(RecoveryFuzzProbeProtocol, IsProtectedPath) == 72);
static_assert(offsetof(RecoveryFuzzProbeProtocol, ExchangeNotification) == 80);
static_assert(offsetof(RecoveryFuzzProbeProtocol, FetchRequestToken) == 88);
static_assert(offsetof(RecoveryFuzzProbeProtocol, LoadRecoveryConfig) == 96);
static_assert(offsetof(RecoveryFuzzProbeProtocol, FreeRecoveryConfig) == 104);
static_assert(offsetof(RecoveryFuzzProbeProtocol, ComposeDownloadUrl) == 112);
static_assert(offsetof(RecoveryFuzzProbeProtocol, OpenVolumeRoot) == 120);
static_assert(offsetof(RecoveryFuzzProbeProtocol, ReadWholeFile) == 128);
static_assert(offsetof(RecoveryFuzzProbeProtocol, CopyTree) == 136);
static_assert(offsetof(RecoveryFuzzProbeProtocol, DeleteTree) == 144);
static_assert(sizeof(RecoveryFuzzProbeProtocol) == 152);
