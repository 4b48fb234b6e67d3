// CRC-32 (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF), as boot services
// CalculateCrc32 computes it for table headers and GPT headers and arrays. Needs no service, so
// the drivers, the emulator and the test tools share this one.
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

UINT32 Crc32(const void* data, UINTN size);

}  // namespace zk
