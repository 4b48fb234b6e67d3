/*
 * Walks device paths node by node, using the length in each node header to find the next.
 * DevicePathSize is the gate: the other public functions call it first and give up on a malformed
 * path, so their own loops can follow the lengths without checking them again.
 */
#include "emulator/bootsvc/DevicePathText.h"

#include "platform/lib/DevicePathLib.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

namespace {

const EFI_DEVICE_PATH_PROTOCOL* Next(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) + NodeLength(node));
}

// Needs a node length of at least 4. The text is little-endian 16-bit units after the 4-byte
// header, cut at the first NUL: length 10 leaves room for (10 - 4) / 2 = 3 units.
std::string NodeFileText(const EFI_DEVICE_PATH_PROTOCOL* node) {
  std::u16string text;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(node) + 4;
  size_t chars = (NodeLength(node) - 4) / 2;
  for (size_t i = 0; i < chars; ++i) {
    const auto c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0) {
      break;
    }
    text += c;
  }
  return zktools::Ucs2ToUtf8(text);
}

}  // namespace

std::optional<size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) {
    return std::nullopt;
  }
  size_t total = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;; node = Next(node)) {
    uint16_t length = NodeLength(node);
    // A zero length would keep the walk on the same node forever.
    if (length < 4 || total + length > kMaxDevicePathBytes) {
      return std::nullopt;
    }
    total += length;
    // An end node that only closes an instance is counted and the walk goes on.
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return total;
    }
  }
}

std::optional<size_t> DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!DevicePathSize(path)) {
    return std::nullopt;
  }
  size_t total = 0;
  // Stops at either kind of end node, so a path that starts with one gives 0.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndNode(node); node = Next(node)) {
    total += NodeLength(node);
  }
  return total;
}

std::string FilePathText(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!DevicePathSize(path)) {
    return {};
  }
  std::string out;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndNode(node); node = Next(node)) {
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      std::string part = NodeFileText(node);
      if (!out.empty() && out.back() != '\\' && !part.empty() && part.front() != '\\') {
        out.push_back('\\');
      }
      out += part;
    }
  }
  return out;
}

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The library's writer trusts the end node to be there; check the path first.
  if (!DevicePathSize(path)) {
    return "<malformed>";
  }
  // The first call only measures; in the second, the extra byte is the string's own terminator.
  std::string out(zk::DevicePathToAsciiText(path, nullptr, 0), '\0');
  zk::DevicePathToAsciiText(path, out.data(), out.size() + 1);
  return out.empty() ? "End" : out;
}

}  // namespace zkemu
