// RAM Disk protocol (UEFI 2.x section 13.16). Its functions take no interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiRamDiskProtocolGuid = {
    0xAB38A0DF, 0x6873, 0x44A9, {0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49}};

// RAM disk types besides the plain virtual disk (gEfiVirtualDiskGuid, DevicePath.h).
inline constexpr EFI_GUID gEfiVirtualCdGuid = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
inline constexpr EFI_GUID gEfiPersistentVirtualDiskGuid = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
inline constexpr EFI_GUID gEfiPersistentVirtualCdGuid = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// Registers memory the caller owns as a disk; *DevicePath (pool, caller frees) names it.
typedef EFI_STATUS(EFIAPI* EFI_RAM_DISK_REGISTER_RAMDISK)(UINT64 RamDiskBase, UINT64 RamDiskSize,
                                                          const EFI_GUID* RamDiskType,
                                                          EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath,
                                                          EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_RAM_DISK_UNREGISTER_RAMDISK)(EFI_DEVICE_PATH_PROTOCOL* DevicePath);

struct EFI_RAM_DISK_PROTOCOL {
  EFI_RAM_DISK_REGISTER_RAMDISK Register;
  EFI_RAM_DISK_UNREGISTER_RAMDISK Unregister;
};
static_assert(sizeof(EFI_RAM_DISK_PROTOCOL) == 16);
