#include "recovery/media/Fat32Layout.h"

#include "platform/lib/Memory.h"

namespace zk::recovery {
namespace {

struct ClusterSizeRow {
  UINT32 MaxSectors;
  UINT32 SectorsPerCluster;
};

constexpr ClusterSizeRow kClusterSizes[] = {
    {66600, 0}, {532480, 1}, {16777216, 8}, {33554432, 16}, {67108864, 32}, {0xFFFFFFFFu, 64},
};

// What every recovery volume's boot sector holds whatever its size: a jump over the BPB to a
// boot code that is never run, the geometry a fixed disk reports, one sector of FSInfo.
constexpr UINT8 kJumpBoot[3] = {0xEB, 0x34, 0x90};
constexpr UINT8 kFixedDiskMedia = 0xF8;
constexpr UINT16 kSectorsPerTrack = 63;
constexpr UINT16 kNumberOfHeads = 255;
constexpr UINT32 kHiddenSectors = 63;  // one track of that geometry
constexpr UINT8 kFirstHardDisk = 0x80;

}  // namespace

UINT32 Fat32SectorsPerCluster(UINT32 totalSectors) {
  for (const ClusterSizeRow& row : kClusterSizes) {
    if (totalSectors <= row.MaxSectors) {
      return row.SectorsPerCluster;
    }
  }
  return kClusterSizes[CountOf(kClusterSizes) - 1].SectorsPerCluster;
}

EFI_STATUS ComputeFat32Layout(UINT32 blockSize, EFI_LBA lastBlock, Fat32Layout* layout) {
  if (layout == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096) {
    return EFI_UNSUPPORTED;
  }
  if (lastBlock >= 0xFFFFFFFFull) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 total = static_cast<UINT32>(lastBlock + 1);
  const UINT32 spc = Fat32SectorsPerCluster(total);
  if (spc == 0) {
    return EFI_UNSUPPORTED;
  }
  layout->BytesPerSector = blockSize;
  layout->TotalSectors = total;
  layout->SectorsPerCluster = spc;
  // Not rounded up and reserved sectors not subtracted: over the whole cluster-size table this
  // still leaves room for an entry per data cluster.
  layout->FatSize = total / (spc * 128 + 1);
  layout->DataClusters = (total - kFat32NumberOfFats * layout->FatSize - kFat32ReservedSectors) / spc;
  // The root directory takes cluster 2 (marked in the FAT), so it is not free.
  layout->FreeClusters = layout->DataClusters - 1;
  return EFI_SUCCESS;
}

void BuildFat32BootSector(const Fat32Layout& layout, Fat32BootSector* sector) {
  ZeroMem(sector, sizeof(*sector));
  FatBiosParameterBlock& bpb = sector->Bpb;
  CopyMem(bpb.JumpBoot, kJumpBoot, sizeof(kJumpBoot));
  CopyMem(bpb.OemName, "MSDOS5.0", sizeof(bpb.OemName));
  bpb.BytesPerSector = static_cast<UINT16>(layout.BytesPerSector);
  bpb.SectorsPerCluster = static_cast<UINT8>(layout.SectorsPerCluster);
  bpb.ReservedSectors = kFat32ReservedSectors;
  bpb.NumberOfFats = kFat32NumberOfFats;
  bpb.Media = kFixedDiskMedia;
  bpb.SectorsPerTrack = kSectorsPerTrack;
  bpb.NumberOfHeads = kNumberOfHeads;
  bpb.HiddenSectors = kHiddenSectors;
  bpb.TotalSectors32 = layout.TotalSectors;
  sector->FatSize32 = layout.FatSize;
  sector->RootCluster = kFat32RootCluster;
  sector->FsInfoSector = kFat32FsInfoSector;
  sector->BackupBootSector = kFat32BackupBootSector;
  sector->Extended.DriveNumber = kFirstHardDisk;
  sector->Extended.BootSignature = FAT_EXTENDED_BOOT_SIGNATURE;
  sector->Extended.VolumeSerial = kFat32VolumeSerial;
  CopyMem(sector->Extended.VolumeLabel, "NO NAME    ", sizeof(sector->Extended.VolumeLabel));
  CopyMem(sector->Extended.FileSystemType, "FAT32   ", sizeof(sector->Extended.FileSystemType));
  sector->Signature = FAT_BOOT_SIGNATURE;
}

void BuildFat32FsInfo(const Fat32Layout& layout, Fat32FsInfo* info) {
  ZeroMem(info, sizeof(*info));
  info->LeadSignature = FAT_FSINFO_LEAD_SIGNATURE;
  info->StructSignature = FAT_FSINFO_STRUCT_SIGNATURE;
  info->FreeCount = layout.FreeClusters;
  info->NextFree = kFat32RootCluster;
  info->TrailSignature = FAT_FSINFO_TRAIL_SIGNATURE;
}

void InitializeFat32Table(UINT8* fat) {
  WriteLe32(fat + 0, 0x0FFFFFF8u);
  WriteLe32(fat + 4, 0x0FFFFFFFu);
  WriteLe32(fat + 8, 0x0FFFFFFFu);
}

}  // namespace zk::recovery
