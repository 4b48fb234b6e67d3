// The text forms of GUIDs and byte strings that scenarios, state files and traces share, so that
// what one writes the others read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/Base.h"

namespace zkemu {

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
int HexDigit(char c);

// Hex bytes, with optional spaces, colons or dashes between them: "01 02 ff", "0102ff". A lone
// digit before a separator or at the end makes the text unreadable.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text);

// "B4D7EC15-4C55-44CF-8F08-7DE5C20E4ED0", upper case, no braces.
std::string FormatGuid(const EFI_GUID& guid);
// The same, braces optional.
std::optional<EFI_GUID> ParseGuid(const std::string& input);

}  // namespace zkemu
