/*
 * Computes and builds the structures of a GPT disk in memory: geometry, protective MBR, both
 * headers and new partition entries. The entry array must be complete before a header is sealed,
 * because the header holds the array's checksum, and the backup header is then made from the
 * sealed primary one. Two checks tell whether an MBR and a primary header have the form expected
 * here. Nothing in it touches the disk.
 */
#include "recovery/media/GptLayout.h"

#include "platform/lib/Memory.h"

namespace zk::recovery {
namespace {

bool IsZeroGuid(const EFI_GUID& guid) { return guid == gEfiPartTypeUnusedGuid; }

}  // namespace

EFI_STATUS ComputeGptGeometry(UINT32 blockSize, EFI_LBA lastBlock, GptGeometry* geometry) {
  if (geometry == nullptr || blockSize < EFI_GPT_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  // Rounded up to whole blocks: an array of 16,384 bytes would take 32 blocks of 512 bytes or 4 of
  // 4,096.
  const UINT64 entryBlocks = (kGptEntryArrayBytes + blockSize - 1) / blockSize;
  // Blocks 0..E+2 in front (the first usable block is E+3), E+1 at the end, one usable block.
  if (lastBlock < 2 * entryBlocks + 4) {
    return EFI_INVALID_PARAMETER;
  }
  geometry->BlockSize = blockSize;
  geometry->LastBlock = lastBlock;
  geometry->EntryBlocks = entryBlocks;
  // With 32 entry blocks the array fills blocks 2 to 33, block 34 stays spare and block 35 is the
  // first usable one.
  geometry->FirstUsableLba = entryBlocks + 3;
  // With a last block of 1000 and 32 entry blocks, the backup array fills 968 to 999, its header
  // takes 1000 and the last usable block is 967.
  geometry->LastUsableLba = lastBlock - entryBlocks - 1;
  geometry->BackupEntryLba = lastBlock - entryBlocks;
  return EFI_SUCCESS;
}

void BuildProtectiveMbr(EFI_LBA lastBlock, MASTER_BOOT_RECORD* mbr) {
  ZeroMem(mbr, sizeof(*mbr));
  MBR_PARTITION_RECORD& record = mbr->Partition[0];
  record.BootIndicator = 0x00;
  record.StartHead = 0x00;
  // CHS sectors count from 1, so head 0, track 0, sector 2 is the same block as the starting LBA
  // of 1.
  record.StartSector = 0x02;
  record.StartTrack = 0x00;
  record.OSIndicator = PMBR_GPT_PARTITION;
  record.EndHead = 0x0F;
  record.EndSector = 0xFF;
  record.EndTrack = 0xFF;
  WriteLe32(record.StartingLBA, 1);
  // The record starts at block 1, so its size equals the number of the last block. A disk too
  // large for the 32-bit field gets the highest value.
  WriteLe32(record.SizeInLBA, lastBlock > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(lastBlock));
  mbr->Signature = MBR_SIGNATURE;
}

// The entry count and entry size must be set in the header before the call, as they give the
// number of bytes read from entries. The array checksum comes first because the header checksum
// covers it.
void SealGptHeader(EFI_PARTITION_TABLE_HEADER* header, const void* entries) {
  header->PartitionEntryArrayCRC32 =
      Crc32(entries, static_cast<UINTN>(header->NumberOfPartitionEntries) * header->SizeOfPartitionEntry);
  // The header checksum covers its own field, which counts as 0 during the calculation.
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, EFI_GPT_HEADER_SIZE);
}

void BuildPrimaryGptHeader(const GptGeometry& geometry, const void* entries, EFI_PARTITION_TABLE_HEADER* header) {
  ZeroMem(header, sizeof(*header));
  header->Signature = EFI_PTAB_HEADER_ID;
  header->Revision = EFI_GPT_REVISION_1_0;
  header->HeaderSize = EFI_GPT_HEADER_SIZE;
  header->MyLBA = 1;
  header->AlternateLBA = geometry.LastBlock;
  header->FirstUsableLBA = geometry.FirstUsableLba;
  header->LastUsableLBA = geometry.LastUsableLba;
  header->DiskGUID = RecoveryDiskGuid;
  header->PartitionEntryLBA = 2;
  header->NumberOfPartitionEntries = kGptEntryCount;
  header->SizeOfPartitionEntry = kGptEntrySize;
  SealGptHeader(header, entries);
}

// Turns a sealed primary header into the backup in place. With a last block of 1000, MyLBA goes
// from 1 to 1000 and AlternateLBA from 1000 to 1. The array checksum stays as it is, so the backup
// array must hold the same bytes as the primary one.
void ConvertToBackupGptHeader(EFI_PARTITION_TABLE_HEADER* header, EFI_LBA backupEntryLba) {
  const EFI_LBA my = header->MyLBA;
  header->MyLBA = header->AlternateLBA;
  header->AlternateLBA = my;
  header->PartitionEntryLBA = backupEntryLba;
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, EFI_GPT_HEADER_SIZE);
}

bool IsProtectiveMbr(const MASTER_BOOT_RECORD& mbr) {
  const MBR_PARTITION_RECORD& record = mbr.Partition[0];
  return mbr.Signature == MBR_SIGNATURE && record.BootIndicator == 0 && record.OSIndicator == PMBR_GPT_PARTITION &&
         ReadLe32(record.StartingLBA) == 1;
}

// A table whose backup header is not expected in the disk's last block is turned down, as happens
// when a disk's contents are copied to a larger one.
bool IsUsablePrimaryGptHeader(const EFI_PARTITION_TABLE_HEADER& header, EFI_LBA lastBlock) {
  if (header.Signature != EFI_PTAB_HEADER_ID || header.Revision != EFI_GPT_REVISION_1_0 || header.MyLBA != 1 ||
      header.AlternateLBA != lastBlock) {
    return false;
  }
  // The entry array is read into memory and rewritten in place: only the entry size this layout
  // writes, a bounded count, and an array that lies on the disk between the two headers.
  if (header.SizeOfPartitionEntry != kGptEntrySize || header.NumberOfPartitionEntries == 0 ||
      header.NumberOfPartitionEntries > kGptEntryCount) {
    return false;
  }
  // A start of 2 or more keeps the array off the MBR in block 0 and the header in block 1.
  return header.PartitionEntryLBA >= 2 && header.PartitionEntryLBA < lastBlock &&
         header.FirstUsableLBA <= header.LastUsableLBA && header.LastUsableLBA < lastBlock;
}

// Adds one entry in the first free slot, with a partition that runs to lastUsable. The array
// changes only on success, and the header must then be sealed again because the array checksum no
// longer fits.
EFI_STATUS PlacePartitionEntry(UINT8* entries, UINT32 count, const EFI_GUID& type, const EFI_GUID& unique,
                               const CHAR16* name, EFI_LBA firstUsable, EFI_LBA lastUsable, UINT32* index) {
  if (entries == nullptr || name == nullptr || IsZeroGuid(type)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN nameLength = StringView(name).Length();
  if (nameLength > kMaxPartitionNameLength) {
    return EFI_INVALID_PARAMETER;
  }
  // Signed and wider than the index, so that -1 can stand for no free slot.
  INT64 freeIndex = -1;
  EFI_LBA highestEnd = 0;
  bool anyInUse = false;
  for (UINT32 i = 0; i < count; ++i) {
    EFI_PARTITION_ENTRY entry;
    CopyMem(&entry, entries + static_cast<UINTN>(i) * kGptEntrySize, sizeof(entry));
    if (IsZeroGuid(entry.PartitionTypeGUID)) {
      // The scan goes on after the first free slot, since later entries still count for the
      // duplicate check and the highest end.
      if (freeIndex < 0) {
        freeIndex = i;
      }
      continue;
    }
    if (entry.UniquePartitionGUID == unique) {
      return EFI_INVALID_PARAMETER;
    }
    anyInUse = true;
    highestEnd = Max(highestEnd, entry.EndingLBA);
  }
  if (freeIndex < 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // With slots 0 and 1 in use and ending at blocks 500 and 900, the new partition goes in slot 2
  // and starts at 901. In an empty array it starts at firstUsable.
  const EFI_LBA start = freeIndex == 0 || !anyInUse ? firstUsable : highestEnd + 1;
  if (start > lastUsable) {
    return EFI_VOLUME_FULL;
  }
  EFI_PARTITION_ENTRY entry;
  ZeroMem(&entry, sizeof(entry));
  entry.PartitionTypeGUID = type;
  entry.UniquePartitionGUID = unique;
  entry.StartingLBA = start;
  entry.EndingLBA = lastUsable;
  entry.Attributes = 0;
  // The terminating NUL is not copied; the rest of the name field is already zero.
  CopyMem(entry.PartitionName, name, nameLength * sizeof(CHAR16));
  CopyMem(entries + static_cast<UINTN>(freeIndex) * kGptEntrySize, &entry, sizeof(entry));
  if (index != nullptr) {
    *index = static_cast<UINT32>(freeIndex);
  }
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
