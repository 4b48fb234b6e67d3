// Device-path walking for the emulator: sizes, instance prefix matching and a readable form of
// the nodes the platform cares about. Malformed paths (a node shorter than its header, no end
// node within the limit) yield nullopt instead of running off the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/uefi/DevicePath.h"

namespace zkemu {

inline constexpr size_t kMaxDevicePathBytes = 64 * 1024;

inline uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<uint16_t>(node->Length[0] | node->Length[1] << 8);
}

inline bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }

// Bytes up to and including the end-of-entire-path node.
std::optional<size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// Bytes of the first instance, without its end node.
std::optional<size_t> DevicePathInstanceSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// Text of the file-path nodes ("\efi\boot\bootx64.efi"), empty when there are none.
std::string FilePathText(const EFI_DEVICE_PATH_PROTOCOL* path);
// The library's compact text for the trace ("PciRoot(0x0)/Pci(0x1F,0x2)/HD(1,GPT,...)/\a\b"),
// "End" for an empty path and "<malformed>" for a broken one.
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace zkemu
