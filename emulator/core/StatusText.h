// Status values as the trace and the reports name them.
#pragma once

#include <cstdint>
#include <string>

namespace zkemu {

// "EFI_NOT_FOUND", "ErrBadFileHash" (the recovery's own errors), or hex for anything else.
std::string StatusText(uint64_t status);

}  // namespace zkemu
