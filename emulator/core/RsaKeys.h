// RSA-2048 keys on OpenSSL, for the crypto service and the image tools. A public
// key travels as its 256-byte modulus, most significant byte first, with the exponent 65537.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Digest.h"

namespace zkemu {

inline constexpr size_t kRsaModulusBytes = 256;

// Whether signature is a PKCS#1 v1.5 signature with SHA-256 over the concatenated parts, made
// by the key with this modulus and the exponent 65537.
bool VerifyRsaSha256(const std::vector<uint8_t>& modulus, const std::vector<std::pair<const uint8_t*, size_t>>& parts,
                     const uint8_t* signature, size_t signatureSize);

// The modulus of an RSA-2048 public key with the exponent 65537 (PEM or DER, a public key or
// a private key), or nullopt with what is wrong in *error.
std::optional<std::vector<uint8_t>> ReadRsaModulus(const std::vector<uint8_t>& keyFile, std::string* error);

// A PKCS#1 v1.5 SHA-256 signature with an RSA-2048 private key (PEM), or nullopt with *error.
std::optional<std::vector<uint8_t>> SignRsaSha256(const std::vector<uint8_t>& privateKeyPem,
                                                  const std::vector<uint8_t>& data, std::string* error);

// A new RSA-2048 key pair (exponent 65537) as PEM texts, or false with *error.
bool GenerateRsaKeyPair(std::string* privatePem, std::string* publicPem, std::string* error);

}  // namespace zkemu
