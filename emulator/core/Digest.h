// SHA-256 on OpenSSL: the digests the trace and the reports show instead of secret bytes (keys,
// tokens), and the digest the crypto service and the image tools compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkemu {

inline constexpr size_t kSha256Bytes = 32;

// The 32-byte SHA-256 of the bytes (data may be null when size is 0).
std::vector<uint8_t> Sha256(const uint8_t* data, size_t size);
// The SHA-256 of the bytes as 64 lowercase hex digits.
std::string Sha256Hex(const uint8_t* data, size_t size);
// Its first 16 hex digits, for keys and tokens in the trace.
std::string Fingerprint(const uint8_t* data, size_t size);

}  // namespace zkemu
