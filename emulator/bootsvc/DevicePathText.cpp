#include "emulator/bootsvc/DevicePathText.h"

#include <cstdio>
#include <cstring>

namespace zkemu {

namespace {

const EFI_DEVICE_PATH_PROTOCOL* Next(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) + NodeLength(node));
}

std::string NodeFileText(const EFI_DEVICE_PATH_PROTOCOL* node) {
  std::string out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(node) + 4;
  size_t chars = (NodeLength(node) - 4) / 2;
  for (size_t i = 0; i < chars; ++i) {
    uint16_t c = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0) {
      break;
    }
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

std::optional<size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) {
    return std::nullopt;
  }
  size_t total = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;; node = Next(node)) {
    uint16_t length = NodeLength(node);
    if (length < 4 || total + length > kMaxDevicePathBytes) {
      return std::nullopt;
    }
    total += length;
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
  if (!DevicePathSize(path)) {
    return "<malformed>";
  }
  std::string out;
  char text[64];
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndNode(node); node = Next(node)) {
    if (!out.empty()) {
      out.push_back('/');
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(node);
    if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP && NodeLength(node) >= 6) {
      std::snprintf(text, sizeof text, "Pci(0x%x,0x%x)", bytes[5], bytes[4]);
      out += text;
    } else if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
      out += NodeFileText(node);
    } else if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP && NodeLength(node) >= 8) {
      uint32_t number;
      std::memcpy(&number, bytes + 4, 4);
      std::snprintf(text, sizeof text, "HD(%u)", number);
      out += text;
    } else {
      std::snprintf(text, sizeof text, "Node(%u,%u,%u)", node->Type, node->SubType, NodeLength(node));
      out += text;
    }
  }
  return out.empty() ? "End" : out;
}

}  // namespace zkemu
