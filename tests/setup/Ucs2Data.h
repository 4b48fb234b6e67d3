// Variable data of the setup tests: UCS-2 text in a field of a fixed size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zk::setup {

// text as UCS-2 in size bytes, zero-padded (cut when it does not fit).
inline std::vector<uint8_t> Ucs2(const std::u16string& text, size_t size) {
  std::vector<uint8_t> out(size, 0);
  for (size_t i = 0; i < text.size() && 2 * i + 1 < size; ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

}  // namespace zk::setup
