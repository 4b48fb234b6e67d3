// The checksums of a GPT on a disk image brought up to date after its tables were written or
// edited, as a partitioning tool does: the disk builder seals the tables it lays out with it,
// and tests and fuzz targets reseal after changing one field, so that the change is judged on
// its own instead of failing as a checksum mismatch.
#pragma once

#include <cstdint>

#include "emulator/storage/BlockDevice.h"

namespace zkemu {

// Recomputes PartitionEntryArrayCRC32 (when the header's array lies on the disk) and then
// HeaderCRC32 over the header's own HeaderSize of the GPT header in block lba. false, and the
// disk unchanged, when that block holds no header whose size the block can hold.
bool ResealGptHeader(ByteStore& disk, uint64_t lba, uint32_t blockSize = 512);

// Both headers: the primary in block 1 and the backup in the last block.
bool ResealGpt(ByteStore& disk, uint32_t blockSize = 512);

}  // namespace zkemu
