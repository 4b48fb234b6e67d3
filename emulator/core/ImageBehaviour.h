// Host code standing in for the PE32+ images a boot starts, and where LoadImage finds the bytes
// of an image given only by its device path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/SystemTable.h"
#include "platform/uefi/protocol/LoadedImage.h"

namespace zkemu {

class Machine;

// What a started image sees and may do; given to the host behaviour registered for an image.
struct ImageContext {
  Machine* machine = nullptr;
  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  EFI_SYSTEM_TABLE* systemTable = nullptr;
  std::string filePath;  // Text of the image's file-path nodes ("\efi\boot\bootx64.efi").
  // Load options as UCS-2 text, when they hold one (empty otherwise).
  std::u16string LoadOptionsText() const;
  std::vector<uint8_t> LoadOptionsBytes() const;
};

// Host code standing in for a PE32+ image the host cannot execute. It returns the image's exit
// status, or ends through gBS->Exit or ResetSystem like a real image.
using ImageBehaviour = std::function<EFI_STATUS(ImageContext&)>;

// How a registered behaviour is matched to a loaded image: by file path (case-insensitive, the
// text of the image's file-path nodes) or by the content digest of the image bytes.
struct ImageMatch {
  std::string filePath;
  std::optional<uint64_t> digest;
};

// Where LoadImage finds the bytes of an image given only by device path (a disk service, a
// scenario's files): returns nullopt when the path is not its own.
using ImageSource = std::function<std::optional<std::vector<uint8_t>>(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                                      const std::string& filePath)>;

// Judges an image LoadImage has read, as a Secure Boot platform's verification does:
// EFI_SECURITY_VIOLATION keeps the image loaded (LoadImage returns its handle with that status and
// StartImage refuses it), EFI_ACCESS_DENIED refuses it with no handle, EFI_SUCCESS lets it run.
using ImageVerifier = std::function<EFI_STATUS(const std::string& filePath, uint64_t digest)>;

// The content digest ImageMatch::digest compares with (FNV-1a: enough to tell test images
// apart; not a security digest).
uint64_t ImageDigest(const void* data, size_t size);

}  // namespace zkemu
