// Digests the trace and the reports show instead of secret bytes (keys, tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkemu {

// The SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(const uint8_t* data, size_t size);
// Its first 16 hex digits, for keys and tokens in the trace.
std::string Fingerprint(const uint8_t* data, size_t size);

}  // namespace zkemu
