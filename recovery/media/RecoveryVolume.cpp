/*
 * Builds a bootable-style volume from nothing: RAM is registered as a disk, given a GPT, given one
 * partition, and that partition is formatted FAT32. CreateRecoveryVolume runs the steps in that
 * order, since each one needs what the previous one wrote or exposed. The steps share no globals
 * of their own; they meet only through firmware handles and the bytes on the disk. Each writing
 * step ends in RefreshBlockIo, which makes the firmware's drivers look at the new contents, and
 * that is how the partition handle comes to exist before it is searched for and formatted.
 */
#include "recovery/media/RecoveryVolume.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/DiskIo.h"
#include "platform/uefi/protocol/RamDisk.h"
#include "recovery/media/Fat32Layout.h"
#include "recovery/media/GptLayout.h"

namespace zk::recovery {
namespace {

// Seven characters, within the 35 that PlacePartitionEntry accepts.
constexpr CHAR16 kRecoveryPartitionName[] = u"os_boot";

// OpenBlockIo must fill BlockIo and OpenDiskIo must fill DiskIo before Read or Write is called,
// because both pointers are dereferenced without a check. Offsets are in bytes from the start of
// the handle's own media, so on a partition handle offset 0 is the partition's first byte.
struct DiskAccess {
  EFI_BLOCK_IO_PROTOCOL* BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL* DiskIo = nullptr;

  UINT32 BlockSize() const { return BlockIo->Media->BlockSize; }
  EFI_STATUS Write(UINT64 offset, const void* data, UINTN size) const {
    return DiskIo->WriteDisk(DiskIo, BlockIo->Media->MediaId, offset, size, data);
  }
  EFI_STATUS Read(UINT64 offset, void* data, UINTN size) const {
    return DiskIo->ReadDisk(DiskIo, BlockIo->Media->MediaId, offset, size, data);
  }
};

// Opening BY_HANDLE_PROTOCOL needs no matching CloseProtocol, so no exit path has to release
// anything. Callers must test the status before using *blockIo.
EFI_STATUS OpenBlockIo(EFI_HANDLE handle, EFI_BLOCK_IO_PROTOCOL** blockIo) {
  void* interface = nullptr;
  const EFI_STATUS status = gBS->OpenProtocol(handle, &gEfiBlockIoProtocolGuid, &interface, gImageHandle, nullptr,
                                              EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface);
  return status;
}

EFI_STATUS OpenDiskIo(EFI_HANDLE handle, DiskAccess* disk) {
  void* interface = nullptr;
  const EFI_STATUS status = gBS->OpenProtocol(handle, &gEfiDiskIoProtocolGuid, &interface, gImageHandle, nullptr,
                                              EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  disk->DiskIo = static_cast<EFI_DISK_IO_PROTOCOL*>(interface);
  return status;
}

bool IsRecoveryPartitionNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  // The length is checked before the copy below, which would otherwise read past a short node.
  if (DevicePathType(node) != MEDIA_DEVICE_PATH || DevicePathSubType(node) != MEDIA_HARDDRIVE_DP ||
      DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return false;
  }
  HARDDRIVE_DEVICE_PATH hd;
  // Device path nodes are packed and may be unaligned, so the fields are read from an aligned
  // copy.
  CopyMem(&hd, node, sizeof(hd));
  return hd.MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && hd.SignatureType == SIGNATURE_TYPE_GUID &&
         CompareMem(hd.Signature, &RecoveryPartitionGuid, sizeof(EFI_GUID)) == 0;
}

// The recovery partition; with a disk, only one of that disk, so that another disk carrying a
// copy of the partition (same unique GUID) is never taken for the one just made and formatted.
EFI_STATUS FindRecoveryPartitionOn(EFI_HANDLE disk, EFI_HANDLE* result) {
  if (result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL* diskPath = disk != nullptr ? DevicePathFromHandle(disk) : nullptr;
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  // The buffer belongs to handles, which frees it on every return below.
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, handles.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  for (UINTN i = 0; i < count; ++i) {
    EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
    // A handle that cannot be opened ends the whole search with its status; unsuitable media or an
    // invalid path only skips the handle.
    status = OpenBlockIo(handles[i], &blockIo);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!blockIo->Media->MediaPresent || !blockIo->Media->LogicalPartition) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL* node = DevicePathFromHandle(handles[i]);
    if (node == nullptr || !IsDevicePathValid(node, 0)) {
      continue;
    }
    // The node just before the end node describes the handle itself; earlier ones describe its
    // parents. A path holding only the end node leaves last null.
    const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
    for (; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
      last = node;
    }
    // The path is fetched again because the loop has moved node to the end. Having the disk's path
    // as a prefix is what proves that the partition lies on that disk.
    if (last != nullptr && IsRecoveryPartitionNode(last) &&
        (diskPath == nullptr || IsDevicePathPrefix(diskPath, DevicePathFromHandle(handles[i])))) {
      *result = handles[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

// The flush comes first, so the drivers that reconnect read what was written. Reinstalling the
// same pointer as old and new changes nothing in the interface, but makes the firmware disconnect
// and reconnect the drivers on the handle. If the flush fails, nothing is reinstalled.
EFI_STATUS RefreshBlockIo(EFI_HANDLE handle, EFI_BLOCK_IO_PROTOCOL* blockIo) {
  if (handle == nullptr || blockIo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = blockIo->FlushBlocks(blockIo);
  if (EFI_ERROR(status)) {
    return status;
  }
  return gBS->ReinstallProtocolInterface(handle, &gEfiBlockIoProtocolGuid, blockIo, blockIo);
}

EFI_STATUS InitializeGptDisk(EFI_HANDLE handle) {
  DiskAccess disk;
  EFI_STATUS status = OpenBlockIo(handle, &disk.BlockIo);
  if (EFI_ERROR(status)) {
    return status;
  }
  const EFI_BLOCK_IO_MEDIA& media = *disk.BlockIo->Media;
  if (!media.MediaPresent || media.LogicalPartition || media.ReadOnly) {
    return EFI_INVALID_PARAMETER;
  }
  status = OpenDiskIo(handle, &disk);
  if (EFI_ERROR(status)) {
    return status;
  }
  GptGeometry geometry{};
  // Computed before the first write, so a disk of unsuitable size is left unchanged.
  status = ComputeGptGeometry(media.BlockSize, media.LastBlock, &geometry);
  if (EFI_ERROR(status)) {
    return status;
  }
  MASTER_BOOT_RECORD mbr;
  BuildProtectiveMbr(media.LastBlock, &mbr);
  status = disk.Write(0, &mbr, sizeof(mbr));
  if (EFI_ERROR(status)) {
    return status;
  }
  // Header block followed by the entry array, written in one go.
  const UINTN bytes = media.BlockSize + kGptEntryArrayBytes;
  // The zero fill does two jobs: it makes all 128 entries unused and clears the rest of the header
  // block. With 512-byte blocks the buffer is 512 + 16384 = 16896 bytes.
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(AllocateZeroPool(bytes)));
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* entries = buffer.Get() + media.BlockSize;
  EFI_PARTITION_TABLE_HEADER header;
  BuildPrimaryGptHeader(geometry, entries, &header);
  CopyMem(buffer.Get(), &header, sizeof(header));
  status = disk.Write(static_cast<UINT64>(media.BlockSize), buffer.Get(), bytes);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The same header becomes the backup, and its array CRC still holds because both arrays have the
  // same contents. The buffer's first block is reused; entries, one block further on, stays zero.
  ConvertToBackupGptHeader(&header, geometry.BackupEntryLba);
  CopyMem(buffer.Get(), &header, sizeof(header));
  status = disk.Write(media.LastBlock * media.BlockSize, buffer.Get(), media.BlockSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = disk.Write(geometry.BackupEntryLba * media.BlockSize, entries, kGptEntryArrayBytes);
  if (EFI_ERROR(status)) {
    return status;
  }
  return RefreshBlockIo(handle, disk.BlockIo);
}

EFI_STATUS AddRecoveryPartition(EFI_HANDLE handle, EFI_HANDLE* partition) {
  DiskAccess disk;
  EFI_STATUS status = OpenBlockIo(handle, &disk.BlockIo);
  if (EFI_ERROR(status)) {
    return status;
  }
  const EFI_BLOCK_IO_MEDIA& media = *disk.BlockIo->Media;
  if (!media.MediaPresent || media.LogicalPartition) {
    return EFI_INVALID_PARAMETER;
  }
  status = OpenDiskIo(handle, &disk);
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINT32 bs = media.BlockSize;
  // Also excludes 0, by which the block count below would divide.
  if (bs < sizeof(MASTER_BOOT_RECORD)) {
    return EFI_INVALID_PARAMETER;
  }
  MASTER_BOOT_RECORD mbr;
  status = disk.Read(0, &mbr, sizeof(mbr));
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!IsProtectiveMbr(mbr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PARTITION_TABLE_HEADER header;
  status = disk.Read(bs, &header, sizeof(header));
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!IsUsablePrimaryGptHeader(header, media.LastBlock)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN arrayBytes = static_cast<UINTN>(header.NumberOfPartitionEntries) * header.SizeOfPartitionEntry;
  // Rounded up to whole blocks: 16384 bytes take 32 blocks of 512, or 4 of 4096.
  const UINT64 arrayBlocks = (arrayBytes + bs - 1) / bs;
  // With 32 array blocks at LBA 2, the first usable block must be 34 or higher. The AlternateLBA
  // test in the middle keeps the subtraction after it from wrapping below zero.
  if (header.PartitionEntryLBA + arrayBlocks > header.FirstUsableLBA || header.AlternateLBA < arrayBlocks + 1 ||
      header.AlternateLBA - arrayBlocks <= header.LastUsableLBA) {
    return EFI_INVALID_PARAMETER;  // the arrays would overlap the headers or the partitions
  }
  PoolPtr<UINT8> entries(static_cast<UINT8*>(AllocateZeroPool(arrayBytes)));
  if (!entries) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = disk.Read(header.PartitionEntryLBA * bs, entries.Get(), arrayBytes);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Works on the array in memory, so a duplicate GUID, a full array or lack of room returns before
  // anything is written. Entries already in use are kept.
  status = PlacePartitionEntry(entries.Get(), header.NumberOfPartitionEntries, gEfiPartTypeSystemPartGuid,
                               RecoveryPartitionGuid, kRecoveryPartitionName, header.FirstUsableLBA,
                               header.LastUsableLBA, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Must follow the new entry and precede the writes, since the header carries the CRC of the
  // array.
  SealGptHeader(&header, entries.Get());
  // Both primary writes must succeed before the backup is touched; a failure here leaves the
  // backup header and array as they were.
  status = disk.Write(bs, &header, sizeof(header));
  if (!EFI_ERROR(status)) {
    status = disk.Write(header.PartitionEntryLBA * bs, entries.Get(), arrayBytes);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  // Taken before the conversion, which swaps MyLBA and AlternateLBA. Afterwards MyLBA is the
  // backup header's own block, as the next write expects.
  const EFI_LBA backupEntries = header.AlternateLBA - arrayBlocks;
  ConvertToBackupGptHeader(&header, backupEntries);
  status = disk.Write(header.MyLBA * bs, &header, sizeof(header));
  if (!EFI_ERROR(status)) {
    status = disk.Write(backupEntries * bs, entries.Get(), arrayBytes);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  entries.Reset();
  status = RefreshBlockIo(handle, disk.BlockIo);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The search works only after the refresh, when the partition driver has created the new handle.
  return partition != nullptr ? FindRecoveryPartitionOn(handle, partition) : EFI_SUCCESS;
}

// A null disk turns the prefix test off, so the first match on any disk is returned.
EFI_STATUS FindRecoveryPartition(EFI_HANDLE* result) { return FindRecoveryPartitionOn(nullptr, result); }

// Takes the partition's handle, not the disk's. The data area is not written, so the root
// directory is empty only if those blocks are already zero, as CreateRecoveryVolume leaves them.
EFI_STATUS FormatFat32Volume(EFI_HANDLE handle) {
  DiskAccess disk;
  EFI_STATUS status = OpenBlockIo(handle, &disk.BlockIo);
  if (EFI_ERROR(status)) {
    return status;
  }
  const EFI_BLOCK_IO_MEDIA& media = *disk.BlockIo->Media;
  if (!media.MediaPresent) {
    return EFI_INVALID_PARAMETER;
  }
  status = OpenDiskIo(handle, &disk);
  if (EFI_ERROR(status)) {
    return status;
  }
  Fat32Layout layout{};
  status = ComputeFat32Layout(media.BlockSize, media.LastBlock, &layout);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Held in 64 bits so that the sector-to-byte products below are not computed in 32.
  const UINT64 bs = media.BlockSize;
  Fat32BootSector boot;
  BuildFat32BootSector(layout, &boot);
  status = disk.Write(0, &boot, sizeof(boot));
  if (!EFI_ERROR(status)) {
    status = disk.Write(kFat32BackupBootSector * bs, &boot, sizeof(boot));
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  Fat32FsInfo info;
  BuildFat32FsInfo(layout, &info);
  status = disk.Write(kFat32FsInfoSector * bs, &info, sizeof(info));
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINTN fatBytes = static_cast<UINTN>(bs) * layout.FatSize;
  PoolPtr<UINT8> fat(static_cast<UINT8*>(AllocateZeroPool(fatBytes)));
  if (!fat) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeFat32Table(fat.Get());
  for (UINT32 copy = 0; copy < kFat32NumberOfFats; ++copy) {
    // The copies lie back to back after the reserved sectors: copy 0 starts at
    // kFat32ReservedSectors and copy 1 FatSize sectors later. Both come from one buffer and are
    // identical.
    status = disk.Write((kFat32ReservedSectors + static_cast<UINT64>(copy) * layout.FatSize) * bs, fat.Get(), fatBytes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  fat.Reset();
  return RefreshBlockIo(handle, disk.BlockIo);
}

EFI_STATUS CreateRecoveryVolume(EFI_HANDLE* partition) {
  if (partition == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* ramDisk = static_cast<EFI_RAM_DISK_PROTOCOL*>(interface);
  // The pages are never freed: the disk lives until the reset that ends the recovery.
  EFI_PHYSICAL_ADDRESS base = 0;
  // 0x40000000 / 4096 is 262144 pages.
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, static_cast<UINTN>(kRecoveryDiskBytes / 4096),
                                   &base))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The zero fill is what makes the never-written root directory empty.
  ZeroMem(reinterpret_cast<void*>(base), static_cast<UINTN>(kRecoveryDiskBytes));
  EFI_DEVICE_PATH_PROTOCOL* registered = nullptr;
  status = ramDisk->Register(base, kRecoveryDiskBytes, &gEfiVirtualDiskGuid, nullptr, &registered);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(registered);
  // LocateDevicePath advances the pointer it is given, so a second one is passed and path keeps
  // the start of the allocation for freeing.
  EFI_DEVICE_PATH_PROTOCOL* remaining = path.Get();
  EFI_HANDLE disk = nullptr;
  status = gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &remaining, &disk);
  if (EFI_ERROR(status)) {
    return status;
  }
  path.Reset();
  status = InitializeGptDisk(disk);
  if (!EFI_ERROR(status)) {
    status = AddRecoveryPartition(disk, partition);
  }
  // *partition is already set here, so a failed format returns an error with a valid handle in it.
  if (!EFI_ERROR(status)) {
    status = FormatFat32Volume(*partition);
  }
  return status;
}

}  // namespace zk::recovery
