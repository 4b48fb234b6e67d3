/*
 * Measures the display columns of UTF-8 text: TextColumns steps through it with NextCodePoint and
 * adds up what CodePointColumns gives for each code point.
 */
#include "emulator/core/TextColumns.h"

namespace zkemu {

size_t CodePointColumns(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                                    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},
                                    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  // Combining marks and the zero-width space take no column of their own.
  if ((c >= 0x0300 && c <= 0x036F) || c == 0x200B) {
    return 0;
  }
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) {
      return 2;
    }
  }
  return 1;
}

// Needs *at below s.size(), and moves it by at least one byte, so the loop in TextColumns ends. A
// sequence cut short stops before the first byte that does not continue it.
char32_t NextCodePoint(const std::string& s, size_t* at) {
  const auto lead = static_cast<unsigned char>(s[*at]);
  const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // Keeps the lead byte's payload bits: for E2 82 AC the mask is 0x0F, leaving 2, and the loop
  // builds 0x20AC.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  size_t k = 1;
  for (; k < length && *at + k < s.size() && (static_cast<unsigned char>(s[*at + k]) & 0xC0) == 0x80; ++k) {
    c = c << 6 | (static_cast<unsigned char>(s[*at + k]) & 0x3F);
  }
  *at += k;
  return c;
}

size_t TextColumns(const std::string& s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size();) {
    n += CodePointColumns(NextCodePoint(s, &at));
  }
  return n;
}

}  // namespace zkemu
