// PE32+ checks of LoadImage, and a builder of minimal valid images for tests and scenarios
// (headers only: the host never executes image code, it runs the behaviour registered for it).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/uefi/SystemTable.h"

namespace zkemu {

#define ZKEMU_SUBSYSTEM_APPLICATION 10
#define ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER 11
#define ZKEMU_SUBSYSTEM_RUNTIME_DRIVER 12

// EFI_LOAD_ERROR for a file that is not a PE image at all (MZ, PE signature, truncated
// headers), EFI_UNSUPPORTED for a PE image this platform cannot run (machine, PE32 instead of
// PE32+, subsystem); EFI_SUCCESS with the subsystem otherwise.
EFI_STATUS CheckPeImage(const uint8_t* data, size_t size, uint16_t* subsystem);

// A PE32+ x86-64 image of the given subsystem; `payload` is appended, so that images built
// for different purposes have different content digests.
std::vector<uint8_t> BuildPeImage(uint16_t subsystem, const std::vector<uint8_t>& payload = {},
                                  uint16_t machine = 0x8664, uint16_t magic = 0x20B);

}  // namespace zkemu
