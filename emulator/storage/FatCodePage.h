// Code page 850, the OEM code page in which FAT keeps volume labels and short names (the one
// mtools and dosfstools use unless told otherwise): bytes from 0x80 map to Unicode and back.
#pragma once

#include <cstdint>
#include <optional>

namespace zkemu {

char16_t OemToUnicode(uint8_t byte);
// The byte of c, or nullopt for a character the code page lacks.
std::optional<uint8_t> UnicodeToOem(char16_t c);

}  // namespace zkemu
