// GUID partition table records (UEFI 2.x chapter 5): the legacy MBR with its partition
// records, the GPT header and the partition entry. Shared by the recovery driver, which writes
// them, and the emulator's partition driver, which reads them.
#pragma once

#include "platform/uefi/Base.h"

// Gives byte-exact layouts for the partition data at the start and end of a disk, so a sector
// buffer can be read or written through these structs directly. The MBR comes first and can carry
// a protective 0xEE record; the GPT header then gives the block address, count and size of the
// entries, and each entry describes one partition by type GUID and block range. Packing and the
// asserts hold every offset to the on-disk format, so a field must not be moved or resized.
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"
#define EFI_GPT_REVISION_1_0 0x00010000u
#define EFI_GPT_HEADER_SIZE 92u
#define MBR_SIGNATURE 0xAA55u
#define PMBR_GPT_PARTITION 0xEEu
#define EFI_PARTITION_TYPE 0xEFu

// The two LBA fields are byte arrays, low byte first. Records start at offset 446 of the sector,
// so these values are not 4-byte aligned there.
struct EFI_PACKED MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

struct EFI_PACKED MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;
};
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
static_assert(EFI_OFFSET_OF(MASTER_BOOT_RECORD, Partition) == 446);
static_assert(EFI_OFFSET_OF(MASTER_BOOT_RECORD, Signature) == 510);

// Without packing, the 8-byte fields would round the size up from 92 to 96 and break the size
// assert.
struct EFI_PACKED EFI_PARTITION_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field set to zero, so fill in every other field
  // first, including the entry array's CRC.
  UINT32 CRC32;
  UINT32 Reserved;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == EFI_GPT_HEADER_SIZE);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, CRC32) == 16);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, FirstUsableLBA) == 40);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);

struct EFI_PACKED EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 holds 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_ENTRY, Attributes) == 48);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_ENTRY, PartitionName) == 56);

// Equal to the type GUID of a zero-filled entry, so clearing an entry marks it unused.
inline constexpr EFI_GUID gEfiPartTypeUnusedGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr EFI_GUID gEfiPartTypeSystemPartGuid = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
