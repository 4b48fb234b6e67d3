/*
 * Computes the checksum one byte at a time through a 256-entry table built at compile time; an
 * empty input gives 0.
 */
#include "platform/lib/Crc32.h"

namespace zk {
namespace {

struct Crc32Table {
  UINT32 value[256];
};

constexpr Crc32Table MakeCrc32Table() {
  Crc32Table table{};
  for (UINT32 n = 0; n < 256; ++n) {
    UINT32 c = n;
    for (int k = 0; k < 8; ++k) {
      // For n = 128, seven shifts leave 1 and the eighth step yields 0xEDB88320.
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table.value[n] = c;
  }
  return table;
}

constexpr Crc32Table kCrc32Table = MakeCrc32Table();

}  // namespace

UINT32 Crc32(const void* data, UINTN size) {
  const UINT8* p = static_cast<const UINT8*>(data);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < size; ++i) {
    crc = kCrc32Table.value[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace zk
