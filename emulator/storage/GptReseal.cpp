/*
 * Brings the two checksums of a GPT header up to date in place. The header's block is read, the
 * entry array is summed into the header, the header is summed in turn, and the whole block is
 * written back. The array goes first because its sum lies inside the bytes that the header's own
 * sum covers.
 */
#include "emulator/storage/GptReseal.h"

#include <cstring>
#include <vector>

#include "platform/lib/Crc32.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/Status.h"

namespace zkemu {

bool ResealGptHeader(ByteStore& disk, uint64_t lba, uint32_t blockSize) {
  if (blockSize < EFI_GPT_HEADER_SIZE || lba >= disk.size() / blockSize) {
    return false;
  }
  std::vector<uint8_t> block(blockSize);
  if (EFI_ERROR(disk.Read(lba * blockSize, block.data(), block.size()))) {
    return false;
  }
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  if (h.Signature != EFI_PTAB_HEADER_ID || h.HeaderSize < EFI_GPT_HEADER_SIZE || h.HeaderSize > blockSize) {
    return false;
  }
  const uint64_t arrayBytes = static_cast<uint64_t>(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
  const uint64_t blocks = disk.size() / blockSize;
  // Subtracting from the block count keeps a huge PartitionEntryLBA from wrapping. An array that
  // doesn't fit leaves its old sum in place.
  if (h.PartitionEntryLBA < blocks && arrayBytes <= (blocks - h.PartitionEntryLBA) * blockSize) {
    std::vector<uint8_t> array(arrayBytes);
    if (arrayBytes != 0 && EFI_ERROR(disk.Read(h.PartitionEntryLBA * blockSize, array.data(), array.size()))) {
      return false;
    }
    h.PartitionEntryArrayCRC32 = zk::Crc32(array.data(), array.size());
  }
  // The header is summed with its own field zero.
  h.CRC32 = 0;
  std::memcpy(block.data(), &h, sizeof(h));
  h.CRC32 = zk::Crc32(block.data(), h.HeaderSize);
  std::memcpy(block.data(), &h, sizeof(h));
  return !EFI_ERROR(disk.Write(lba * blockSize, block.data(), block.size()));
}

bool ResealGpt(ByteStore& disk, uint32_t blockSize) {
  const bool primary = ResealGptHeader(disk, 1, blockSize);
  // Evaluated even when the primary failed.
  const bool backup = disk.size() / blockSize > 1 && ResealGptHeader(disk, disk.size() / blockSize - 1, blockSize);
  return primary && backup;
}

}  // namespace zkemu
