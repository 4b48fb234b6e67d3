/*
 * Checks the headers of a PE32+ image by reading fields at fixed offsets, and builds header-only
 * images with the same layout. Both functions expect the PE offset at 0x3C, then 24 bytes of
 * signature and file header, then the optional header. A change of layout in one must be matched
 * in the other.
 */
#include "emulator/core/PeImage.h"

#include <cstring>

#include "emulator/core/Bytes.h"

namespace zkemu {

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { zkemu::Put16(b.data() + at, v); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { zkemu::Put32(b.data() + at, v); }

constexpr size_t kOptionalHeaderMin = 112;  // Through NumberOfRvaAndSizes in PE32+.

}  // namespace

EFI_STATUS CheckPeImage(const uint8_t* data, size_t size, uint16_t* subsystem) {
  if (data == nullptr || size < 0x40 || data[0] != 'M' || data[1] != 'Z') {
    return EFI_LOAD_ERROR;
  }
  uint32_t pe = Le32(data + 0x3C);
  // Testing pe > size first keeps size - pe from wrapping below zero.
  if (pe > size || size - pe < 24 || std::memcmp(data + pe, "PE\0\0", 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  uint16_t machine = Le16(data + pe + 4);
  uint16_t optionalSize = Le16(data + pe + 20);
  size_t optional = pe + 24;
  // Two bytes are enough to read the magic, so a short PE32 header still gets EFI_UNSUPPORTED
  // below.
  if (optionalSize < 2 || size - optional < optionalSize) {
    return EFI_LOAD_ERROR;
  }
  if (machine != 0x8664) {
    return EFI_UNSUPPORTED;
  }
  uint16_t magic = Le16(data + optional);
  if (magic != 0x20B) {
    return EFI_UNSUPPORTED;
  }
  // The subsystem takes two bytes at offset 68, so the header must reach 70.
  if (optionalSize < 70) {
    return EFI_LOAD_ERROR;
  }
  uint16_t kind = Le16(data + optional + 68);
  if (kind != ZKEMU_SUBSYSTEM_APPLICATION && kind != ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER &&
      kind != ZKEMU_SUBSYSTEM_RUNTIME_DRIVER) {
    return EFI_UNSUPPORTED;
  }
  if (subsystem != nullptr) {
    *subsystem = kind;
  }
  return EFI_SUCCESS;
}

std::vector<uint8_t> BuildPeImage(uint16_t subsystem, const std::vector<uint8_t>& payload, uint16_t machine,
                                  uint16_t magic) {
  constexpr size_t pe = 0x80;
  constexpr size_t optional = pe + 24;
  std::vector<uint8_t> b(optional + kOptionalHeaderMin, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, pe);
  std::memcpy(b.data() + pe, "PE\0\0", 4);
  Put16(b, pe + 4, machine);
  Put16(b, pe + 20, kOptionalHeaderMin);
  Put16(b, pe + 22, 0x2022);  // Executable, large-address aware, DLL.
  Put16(b, optional, magic);
  Put32(b, optional + 32, 0x1000);  // Section alignment.
  Put32(b, optional + 36, 0x200);   // File alignment.
  Put32(b, optional + 56, 0x1000);  // Size of image.
  Put32(b, optional + 60, 0x200);   // Size of headers.
  Put16(b, optional + 68, subsystem);
  // The headers written above end at 128 + 24 + 112 = 264 bytes; zeros fill the rest, and the
  // payload starts at 512.
  b.resize(0x200);  // the headers the image claims (size of headers) are all in the file
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace zkemu
