// Layout of the FAT32 recovery volume: boot sector, FSInfo and the first FAT entries, derived
// from the partition's block size and last block. Pure functions; the writes are in
// RecoveryVolume.cpp.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Fat.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

inline constexpr UINT32 kFat32ReservedSectors = 32;
inline constexpr UINT32 kFat32NumberOfFats = 2;
inline constexpr UINT32 kFat32BackupBootSector = 6;
inline constexpr UINT32 kFat32FsInfoSector = 1;
inline constexpr UINT32 kFat32RootCluster = 2;
inline constexpr UINT32 kFat32VolumeSerial = 0x12071990;

struct Fat32Layout {
  UINT32 BytesPerSector;
  UINT32 TotalSectors;
  UINT32 SectorsPerCluster;
  UINT32 FatSize;       // sectors per FAT
  UINT32 DataClusters;  // clusters after the reserved sectors and both FATs
  UINT32 FreeClusters;  // data clusters less the root directory's cluster
};

// Sectors per cluster for a volume of totalSectors; 0 when it is too small for FAT32.
UINT32 Fat32SectorsPerCluster(UINT32 totalSectors);

// EFI_UNSUPPORTED for a block size FAT cannot use, a volume of 66,600 sectors or fewer, or one
// of 2^32 sectors or more.
EFI_STATUS ComputeFat32Layout(UINT32 blockSize, EFI_LBA lastBlock, Fat32Layout* layout);

void BuildFat32BootSector(const Fat32Layout& layout, Fat32BootSector* sector);
void BuildFat32FsInfo(const Fat32Layout& layout, Fat32FsInfo* info);
// Writes the media, end-of-chain and root-directory entries into a zeroed FAT of at least 12
// bytes.
void InitializeFat32Table(UINT8* fat);

}  // namespace zk::recovery
