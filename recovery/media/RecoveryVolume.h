// The recovery volume: a 1 GiB RAM disk with a GPT holding one EFI system partition,
// "os_boot", formatted FAT32. Every structure is written with Disk I/O; the firmware's
// partition and FAT drivers then expose the partition as a Simple File System volume.
#pragma once

#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/BlockIo.h"

namespace zk::recovery {

inline constexpr UINT64 kRecoveryDiskBytes = 0x40000000;

// Creates, partitions and formats the RAM disk; *partition is the partition's handle.
// The locate, allocation (EFI_OUT_OF_RESOURCES) or register status, or the first failure of
// the steps below. Nothing is undone on failure.
EFI_STATUS CreateRecoveryVolume(EFI_HANDLE* partition);

// Writes the protective MBR, both GPT headers and both (empty) entry arrays.
// EFI_INVALID_PARAMETER for media not present, a logical partition or read-only media.
EFI_STATUS InitializeGptDisk(EFI_HANDLE handle);

// Adds the recovery partition to a disk that InitializeGptDisk prepared; *partition (partition
// may be NULL) is the new partition's handle, looked for on that disk only.
// EFI_INVALID_PARAMETER for refused media, a foreign MBR or GPT header, or a recovery partition
// already present; EFI_OUT_OF_RESOURCES when no entry is free or memory is short.
EFI_STATUS AddRecoveryPartition(EFI_HANDLE handle, EFI_HANDLE* partition);

// The partition handle whose hard-drive node names the recovery partition; EFI_NOT_FOUND.
EFI_STATUS FindRecoveryPartition(EFI_HANDLE* result);

// Writes the FAT32 boot sector and its copy, FSInfo and both FATs on the partition.
// EFI_INVALID_PARAMETER for media not present; EFI_UNSUPPORTED for a volume FAT32 cannot use.
EFI_STATUS FormatFat32Volume(EFI_HANDLE handle);

// Flushes blockIo and reinstalls it on handle, so that the drivers above reconnect.
EFI_STATUS RefreshBlockIo(EFI_HANDLE handle, EFI_BLOCK_IO_PROTOCOL* blockIo);

}  // namespace zk::recovery
