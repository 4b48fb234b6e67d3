/*
 * Computes SHA-256 with OpenSSL's one-call digest and derives the text forms from it. Fingerprint
 * shortens what Sha256Hex spells out from Sha256's bytes, so an OpenSSL failure reaches callers of
 * all three as a std::runtime_error.
 */
#include "emulator/core/Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace zkemu {

std::vector<uint8_t> Sha256(const uint8_t* data, size_t size) {
  // Gives OpenSSL a valid address when data is null; with size 0 the byte is not read.
  static const uint8_t kEmpty = 0;
  std::vector<uint8_t> digest(kSha256Bytes);
  unsigned int length = 0;
  if (EVP_Digest(data != nullptr ? data : &kEmpty, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kSha256Bytes) {
    ERR_clear_error();
    throw std::runtime_error("OpenSSL could not compute a SHA-256 digest");
  }
  return digest;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Sha256(data, size)) {
    // High half first, so the byte 0xA7 becomes "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Fingerprint(const uint8_t* data, size_t size) { return Sha256Hex(data, size).substr(0, 16); }

}  // namespace zkemu
