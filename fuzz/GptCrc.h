// CRC-32 of GPT headers and arrays, for the seeds and for the disk target's fix-up (which
// recomputes them, so that mutations reach past the checksums into the tables themselves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/uefi/Gpt.h"

namespace zkfuzz {

inline uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
  }
  return ~crc;
}

// Recomputes the array and header CRCs of the GPT header at byte offset header of disk, when
// there is one whose sizes lie within the disk.
inline void FixGptCrcs(uint8_t* disk, size_t size, size_t header) {
  EFI_PARTITION_TABLE_HEADER h;
  if (header + 512 > size) {
    return;
  }
  std::memcpy(&h, disk + header, sizeof(h));
  if (h.Signature != EFI_PTAB_HEADER_ID || h.HeaderSize < sizeof(h) || h.HeaderSize > 512) {
    return;
  }
  const uint64_t arrayBytes = static_cast<uint64_t>(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
  if (h.PartitionEntryLBA < size / 512 && arrayBytes <= size - h.PartitionEntryLBA * 512) {
    h.PartitionEntryArrayCRC32 = Crc32(disk + h.PartitionEntryLBA * 512, arrayBytes);
  }
  h.CRC32 = 0;
  std::memcpy(disk + header, &h, sizeof(h));
  h.CRC32 = Crc32(disk + header, h.HeaderSize);
  std::memcpy(disk + header, &h, sizeof(h));
}

}  // namespace zkfuzz
