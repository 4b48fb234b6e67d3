// Little-endian fields of on-disk and in-memory firmware records, and the CRC-32 that GPT
// headers and table headers carry (the drivers' own). Callers check bounds before reading or
// writing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/lib/Crc32.h"

namespace zkemu {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

using zk::Crc32;

}  // namespace zkemu
