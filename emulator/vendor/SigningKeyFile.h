// The signing-key file a scenario names: 256 raw bytes, or an RSA-2048 public key in PEM or DER
// (SubjectPublicKeyInfo or PKCS#1, exponent 65537, read by OpenSSL) whose modulus is the key.
// Outside data: fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zkemu {

// The 256-byte key, or nullopt with *error saying why the file holds none.
std::optional<std::vector<uint8_t>> SigningKeyFromFile(const std::string& bytes, std::string* error);

}  // namespace zkemu
