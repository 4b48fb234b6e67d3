// Block I/O protocol (UEFI 2.x section 13.9).
#pragma once

#include "platform/uefi/Base.h"

// Describes block devices that are read and written in whole blocks. A caller reads the geometry
// and current MediaId through Media, then passes that id with each transfer so that a request
// meant for a replaced medium is refused. The asserted layouts are shared with the firmware's
// drivers.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ull
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ull
// Compare Revision with these values before reading the later media fields, because a producer of
// an older revision may supply a shorter record.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001Full

// LowestAlignedLba and LogicalBlocksPerPhysicalBlock exist from revision 2,
// OptimalTransferLengthGranularity from revision 3.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // A value of 0 or 1 allows any buffer address; otherwise it is a power of two that the transfer
  // buffer's address must be a multiple of.
  UINT32 IoAlign;
  // This is the last valid address, not a count: with 512-byte blocks and LastBlock 2047, the
  // capacity is (2047 + 1) * 512 = 1048576 bytes.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
// BufferSize must be a multiple of Media->BlockSize; MediaId must match the current media.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                           VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                            const VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
