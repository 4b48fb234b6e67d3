// Layout of the recovery disk's partition table: the protective MBR, both GPT headers and the
// recovery partition entry. Pure functions of their inputs; the Disk I/O calls are in
// RecoveryVolume.cpp.
#pragma once

#include "platform/lib/Core.h"
#include "platform/lib/Crc32.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

inline constexpr EFI_GUID RecoveryDiskGuid = {
    0x48B70991, 0x4135, 0x4722, {0xAF, 0xBB, 0x69, 0x78, 0x61, 0x9F, 0x4D, 0x78}};
inline constexpr EFI_GUID RecoveryPartitionGuid = {
    0x172645B4, 0x1B04, 0x4596, {0x8F, 0xCD, 0xF7, 0xD1, 0x50, 0x79, 0xF1, 0x88}};

inline constexpr UINT32 kGptEntryCount = 128;
inline constexpr UINT32 kGptEntrySize = 128;
inline constexpr UINT32 kGptEntryArrayBytes = kGptEntryCount * kGptEntrySize;
inline constexpr UINTN kMaxPartitionNameLength = 35;

// Where the tables go on a disk of the given block size and last block.
struct GptGeometry {
  UINT32 BlockSize;
  EFI_LBA LastBlock;
  UINT64 EntryBlocks;  // blocks holding the 16384-byte entry array
  EFI_LBA FirstUsableLba;
  EFI_LBA LastUsableLba;
  EFI_LBA BackupEntryLba;
};

// EFI_INVALID_PARAMETER for a block size of 0 or a disk too small for both tables and one
// usable block.
EFI_STATUS ComputeGptGeometry(UINT32 blockSize, EFI_LBA lastBlock, GptGeometry* geometry);

void BuildProtectiveMbr(EFI_LBA lastBlock, MASTER_BOOT_RECORD* mbr);

// The primary header for an entry array of kGptEntryArrayBytes, with both CRCs computed.
void BuildPrimaryGptHeader(const GptGeometry& geometry, const void* entries, EFI_PARTITION_TABLE_HEADER* header);

// Recomputes PartitionEntryArrayCRC32 over the header's own array size, then HeaderCRC32.
void SealGptHeader(EFI_PARTITION_TABLE_HEADER* header, const void* entries);

// Turns a sealed primary header into its backup: MyLBA and AlternateLBA swapped, the entry
// array at backupEntryLba, HeaderCRC32 recomputed.
void ConvertToBackupGptHeader(EFI_PARTITION_TABLE_HEADER* header, EFI_LBA backupEntryLba);

// The checks made before a partition is added: a protective MBR in block 0, and a primary
// header at block 1 that this layout can handle on a disk whose last block is lastBlock.
bool IsProtectiveMbr(const MASTER_BOOT_RECORD& mbr);
bool IsUsablePrimaryGptHeader(const EFI_PARTITION_TABLE_HEADER& header, EFI_LBA lastBlock);

// Fills the first free entry of the array (count entries of kGptEntrySize bytes) with a
// partition of the given type, unique GUID and name, ending at lastUsable.
// EFI_INVALID_PARAMETER: unused type, name longer than 35 characters, or an entry with the same
// unique GUID already present. EFI_OUT_OF_RESOURCES: no free entry. EFI_VOLUME_FULL: no room
// left between the last partition and lastUsable.
EFI_STATUS PlacePartitionEntry(UINT8* entries, UINT32 count, const EFI_GUID& type, const EFI_GUID& unique,
                               const CHAR16* name, EFI_LBA firstUsable, EFI_LBA lastUsable, UINT32* index);

}  // namespace zk::recovery
