/*
 * Decodes the load options of a loaded image as text or raw bytes, and hashes image content into a
 * 64-bit number.
 */
#include "emulator/core/ImageBehaviour.h"

namespace zkemu {

std::u16string ImageContext::LoadOptionsText() const {
  std::u16string out;
  if (loadedImage == nullptr || loadedImage->LoadOptions == nullptr) {
    return out;
  }
  const auto* p = static_cast<const uint8_t*>(loadedImage->LoadOptions);
  // Testing i + 1 drops an odd last byte: the bytes 41 00 42 give the single character 0x0041.
  for (UINT32 i = 0; i + 1 < loadedImage->LoadOptionsSize; i += 2) {
    char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
    if (c == 0) {
      break;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<uint8_t> ImageContext::LoadOptionsBytes() const {
  if (loadedImage == nullptr || loadedImage->LoadOptions == nullptr) {
    return {};
  }
  const auto* p = static_cast<const uint8_t*>(loadedImage->LoadOptions);
  return std::vector<uint8_t>(p, p + loadedImage->LoadOptionsSize);
}

uint64_t ImageDigest(const void* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    // The product wraps modulo 2^64, as the hash needs; empty input returns the starting value.
    h = (h ^ p[i]) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace zkemu
