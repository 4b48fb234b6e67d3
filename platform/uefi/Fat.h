// FAT file system records (the format UEFI 2.x section 13.3 requires of system partitions and
// removable media): the boot sector with its BIOS parameter block in the FAT12/16 and the FAT32
// forms, the FAT32 FSInfo sector, and the 32-byte directory entries, short and long-name.
// Shared by the recovery driver's formatter and the emulator's FAT driver and disk builder.
// Every multi-byte field is little-endian and may be unaligned: copy a record in or out whole.
#pragma once

#include "platform/uefi/Base.h"

#define FAT_BOOT_SIGNATURE 0xAA55u            // last two bytes of the boot sector
#define FAT_EXTENDED_BOOT_SIGNATURE 0x29u     // the volume serial, label and type follow
#define FAT_FSINFO_LEAD_SIGNATURE 0x41615252u  // "RRaA"
#define FAT_FSINFO_STRUCT_SIGNATURE 0x61417272u  // "rrAa"
#define FAT_FSINFO_TRAIL_SIGNATURE 0xAA550000u
#define FAT_FSINFO_UNKNOWN 0xFFFFFFFFu        // free count or next free cluster not known

#define FAT_ATTR_READ_ONLY 0x01u
#define FAT_ATTR_HIDDEN 0x02u
#define FAT_ATTR_SYSTEM 0x04u
#define FAT_ATTR_VOLUME_ID 0x08u
#define FAT_ATTR_DIRECTORY 0x10u
#define FAT_ATTR_ARCHIVE 0x20u
#define FAT_ATTR_LONG_NAME 0x0Fu  // read-only, hidden, system and volume id together
#define FAT_DIRENT_FREE 0x00u     // first byte: this and every later entry unused
#define FAT_DIRENT_DELETED 0xE5u  // first byte: this entry unused
#define FAT_LONG_NAME_LAST 0x40u  // ordinal flag of the entry holding the name's end
#define FAT_LONG_NAME_CHARS 13u   // UCS-2 characters one long-name entry holds

// The BIOS parameter block, the same in every FAT width (bytes 0 to 35 of the boot sector).
struct EFI_PACKED FatBiosParameterBlock {
  UINT8 JumpBoot[3];
  CHAR8 OemName[8];
  UINT16 BytesPerSector;
  UINT8 SectorsPerCluster;
  UINT16 ReservedSectors;
  UINT8 NumberOfFats;
  UINT16 RootEntries;     // 0 on FAT32
  UINT16 TotalSectors16;  // 0 when TotalSectors32 holds the count
  UINT8 Media;
  UINT16 FatSize16;  // 0 on FAT32
  UINT16 SectorsPerTrack;
  UINT16 NumberOfHeads;
  UINT32 HiddenSectors;
  UINT32 TotalSectors32;
};
static_assert(sizeof(FatBiosParameterBlock) == 36);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, OemName) == 3);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, BytesPerSector) == 11);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, SectorsPerCluster) == 13);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, ReservedSectors) == 14);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, NumberOfFats) == 16);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, RootEntries) == 17);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, TotalSectors16) == 19);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, Media) == 21);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, FatSize16) == 22);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, SectorsPerTrack) == 24);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, NumberOfHeads) == 26);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, HiddenSectors) == 28);
static_assert(EFI_OFFSET_OF(FatBiosParameterBlock, TotalSectors32) == 32);

// Drive number to file system type: after the BPB on FAT12/16, after the FAT32 fields on FAT32.
struct EFI_PACKED FatExtendedBootRecord {
  UINT8 DriveNumber;
  UINT8 Reserved;
  UINT8 BootSignature;  // FAT_EXTENDED_BOOT_SIGNATURE when the three fields below are valid
  UINT32 VolumeSerial;
  CHAR8 VolumeLabel[11];
  CHAR8 FileSystemType[8];
};
static_assert(sizeof(FatExtendedBootRecord) == 26);
static_assert(EFI_OFFSET_OF(FatExtendedBootRecord, BootSignature) == 2);
static_assert(EFI_OFFSET_OF(FatExtendedBootRecord, VolumeSerial) == 3);
static_assert(EFI_OFFSET_OF(FatExtendedBootRecord, VolumeLabel) == 7);
static_assert(EFI_OFFSET_OF(FatExtendedBootRecord, FileSystemType) == 18);

struct EFI_PACKED Fat16BootSector {
  FatBiosParameterBlock Bpb;
  FatExtendedBootRecord Extended;
  UINT8 BootCode[448];
  UINT16 Signature;  // FAT_BOOT_SIGNATURE
};
static_assert(sizeof(Fat16BootSector) == 512);
static_assert(EFI_OFFSET_OF(Fat16BootSector, Extended) == 36);
static_assert(EFI_OFFSET_OF(Fat16BootSector, Signature) == 510);

struct EFI_PACKED Fat32BootSector {
  FatBiosParameterBlock Bpb;
  UINT32 FatSize32;
  UINT16 ExtendedFlags;
  UINT16 FsVersion;
  UINT32 RootCluster;
  UINT16 FsInfoSector;
  UINT16 BackupBootSector;
  UINT8 Reserved[12];
  FatExtendedBootRecord Extended;
  UINT8 BootCode[420];
  UINT16 Signature;  // FAT_BOOT_SIGNATURE
};
static_assert(sizeof(Fat32BootSector) == 512);
static_assert(EFI_OFFSET_OF(Fat32BootSector, FatSize32) == 36);
static_assert(EFI_OFFSET_OF(Fat32BootSector, ExtendedFlags) == 40);
static_assert(EFI_OFFSET_OF(Fat32BootSector, FsVersion) == 42);
static_assert(EFI_OFFSET_OF(Fat32BootSector, RootCluster) == 44);
static_assert(EFI_OFFSET_OF(Fat32BootSector, FsInfoSector) == 48);
static_assert(EFI_OFFSET_OF(Fat32BootSector, BackupBootSector) == 50);
static_assert(EFI_OFFSET_OF(Fat32BootSector, Extended) == 64);
static_assert(EFI_OFFSET_OF(Fat32BootSector, BootCode) == 90);
static_assert(EFI_OFFSET_OF(Fat32BootSector, Signature) == 510);

struct EFI_PACKED Fat32FsInfo {
  UINT32 LeadSignature;  // FAT_FSINFO_LEAD_SIGNATURE
  UINT8 Reserved1[480];
  UINT32 StructSignature;  // FAT_FSINFO_STRUCT_SIGNATURE
  UINT32 FreeCount;        // free clusters, or FAT_FSINFO_UNKNOWN
  UINT32 NextFree;         // where to look for a free cluster, or FAT_FSINFO_UNKNOWN
  UINT8 Reserved2[12];
  UINT32 TrailSignature;  // FAT_FSINFO_TRAIL_SIGNATURE
};
static_assert(sizeof(Fat32FsInfo) == 512);
static_assert(EFI_OFFSET_OF(Fat32FsInfo, StructSignature) == 484);
static_assert(EFI_OFFSET_OF(Fat32FsInfo, FreeCount) == 488);
static_assert(EFI_OFFSET_OF(Fat32FsInfo, NextFree) == 492);
static_assert(EFI_OFFSET_OF(Fat32FsInfo, TrailSignature) == 508);

// Dates are (year - 1980) << 9 | month << 5 | day; times hour << 11 | minute << 5 | second / 2.
struct EFI_PACKED FatDirectoryEntry {
  CHAR8 Name[11];  // 8.3, space padded; Name[0] may be FAT_DIRENT_FREE or FAT_DIRENT_DELETED
  UINT8 Attributes;
  UINT8 CaseFlags;  // 0x08: base name in lower case, 0x10: extension in lower case
  UINT8 CreateTimeTenths;
  UINT16 CreateTime;
  UINT16 CreateDate;
  UINT16 LastAccessDate;
  UINT16 FirstClusterHigh;  // 0 on FAT12/16
  UINT16 WriteTime;
  UINT16 WriteDate;
  UINT16 FirstClusterLow;
  UINT32 FileSize;
};
static_assert(sizeof(FatDirectoryEntry) == 32);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, Attributes) == 11);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, CaseFlags) == 12);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, CreateTime) == 14);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, CreateDate) == 16);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, LastAccessDate) == 18);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, FirstClusterHigh) == 20);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, WriteTime) == 22);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, WriteDate) == 24);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, FirstClusterLow) == 26);
static_assert(EFI_OFFSET_OF(FatDirectoryEntry, FileSize) == 28);

// Part of a long name, stored in the entries just before its short entry, last part first.
struct EFI_PACKED FatLongNameEntry {
  UINT8 Ordinal;  // 1-based part number, FAT_LONG_NAME_LAST on the last part
  CHAR16 Name1[5];
  UINT8 Attributes;  // FAT_ATTR_LONG_NAME
  UINT8 Type;        // 0
  UINT8 Checksum;    // of the short entry's 11-byte name
  CHAR16 Name2[6];
  UINT16 FirstClusterLow;  // 0
  CHAR16 Name3[2];
};
static_assert(sizeof(FatLongNameEntry) == 32);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, Name1) == 1);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, Attributes) == 11);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, Checksum) == 13);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, Name2) == 14);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, FirstClusterLow) == 26);
static_assert(EFI_OFFSET_OF(FatLongNameEntry, Name3) == 28);
