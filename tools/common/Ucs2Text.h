// UCS-2 text as UTF-8, for the host tools and the emulator alike (header only: the firmware
// build compiles the string compiler alone with the host compiler).
#pragma once

#include <string>

namespace zktools {

// Every UCS-2 unit becomes one code point of one to three bytes; a lone surrogate is encoded
// as it stands, since UCS-2 gives it no other meaning.
inline std::string Ucs2ToUtf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace zktools
