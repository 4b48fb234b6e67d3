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

// The constant part of the boot sector; the per-volume fields are filled in over it.
constexpr UINT8 kBootSectorTemplate[90] = {
    0xEB, 0x34, 0x90, 'M',  'S',  'D',  'O',  'S',  '5',  '.',  '0',  // jump, OEM name
    0x00, 0x02, 0x00, 0x20, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // bytes/sector, spc, reserved, FATs, root, total16
    0xF8, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0x00, 0x3F, 0x00, 0x00, 0x00,  // media, fat16, spt, heads, hidden
};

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

void BuildFat32BootSector(const Fat32Layout& layout, UINT8 (&sector)[kFatSectorBytes]) {
  ZeroMem(sector, sizeof(sector));
  CopyMem(sector, kBootSectorTemplate, sizeof(kBootSectorTemplate));
  WriteLe16(sector + 11, static_cast<UINT16>(layout.BytesPerSector));
  sector[13] = static_cast<UINT8>(layout.SectorsPerCluster);
  WriteLe32(sector + 32, layout.TotalSectors);
  WriteLe32(sector + 36, layout.FatSize);
  WriteLe16(sector + 40, 0);
  WriteLe16(sector + 42, 0);
  WriteLe32(sector + 44, kFat32RootCluster);
  WriteLe16(sector + 48, kFat32FsInfoSector);
  WriteLe16(sector + 50, kFat32BackupBootSector);
  sector[64] = 0x80;
  sector[66] = 0x29;
  WriteLe32(sector + 67, kFat32VolumeSerial);
  CopyMem(sector + 71, "NO NAME    ", 11);
  CopyMem(sector + 82, "FAT32   ", 8);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void BuildFat32FsInfo(const Fat32Layout& layout, UINT8 (&sector)[kFatSectorBytes]) {
  ZeroMem(sector, sizeof(sector));
  CopyMem(sector, "RRaA", 4);
  CopyMem(sector + 484, "rrAa", 4);
  WriteLe32(sector + 488, layout.FreeClusters);
  WriteLe32(sector + 492, kFat32RootCluster);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void InitializeFat32Table(UINT8* fat) {
  WriteLe32(fat + 0, 0x0FFFFFF8u);
  WriteLe32(fat + 4, 0x0FFFFFFFu);
  WriteLe32(fat + 8, 0x0FFFFFFFu);
}

}  // namespace zk::recovery
