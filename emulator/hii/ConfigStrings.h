// Configuration strings of the HII configuration routing protocol (UEFI 2.x section 35.2.1):
//
//   GUID=<32 hex: the GUID's bytes in memory order>&NAME=<4 hex a UCS-2 character>&PATH=<hex bytes
//   of a device path>, then elements &OFFSET=<hex>&WIDTH=<hex> (a request) or
//   &OFFSET=<hex>&WIDTH=<hex>&VALUE=<hex> (a response).
//
// A VALUE holds its WIDTH bytes as one number, most significant digit first, so the block's
// bytes appear last to first. Pure text handling, shared by the routing protocol and the form
// browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/Base.h"

namespace zkemu {

struct ConfigHeaderText {
  EFI_GUID guid{};
  std::u16string name;
  std::vector<uint8_t> path;
  size_t end = 0;  // Index just past the header (at the '&' of the first element, or the end).
};

struct ConfigElement {
  size_t at = 0;  // Index of the '&' before OFFSET.
  uint64_t offset = 0;
  uint64_t width = 0;
  std::optional<std::vector<uint8_t>> value;  // Block bytes in block order.
};

// The header at the start of text; nullopt when it is not GUID=...&NAME=...&PATH=....
std::optional<ConfigHeaderText> ParseConfigHeaderText(const std::u16string& text);

// The elements after the header; stops at the first that is not OFFSET/WIDTH(/VALUE) and sets
// *failedAt to its '&' (else text.size()).
std::vector<ConfigElement> ParseConfigElements(const std::u16string& text, size_t from, size_t* failedAt);

std::u16string ConfigHeader(const EFI_GUID& guid, const std::u16string& name, const std::vector<uint8_t>& path);
// "&OFFSET=..&WIDTH=..&VALUE=.." for width bytes of block at offset.
std::u16string ConfigValueElement(uint64_t offset, uint64_t width, const uint8_t* block);
// A whole block as a response: header and one element.
std::u16string ConfigResponse(const EFI_GUID& guid, const std::u16string& name, const std::vector<uint8_t>& block);

}  // namespace zkemu
