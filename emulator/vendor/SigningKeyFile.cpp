#include "emulator/vendor/SigningKeyFile.h"

#include "platform/vendor/RecoverySettingsProtocol.h"

namespace zkemu {
namespace {

std::vector<uint8_t> DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) {
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// The 256-byte modulus of an RSA-2048 public key in DER (SubjectPublicKeyInfo or PKCS#1): the
// first INTEGER of 256 significant bytes.
std::optional<std::vector<uint8_t>> ModulusOf(const std::vector<uint8_t>& der) {
  for (size_t i = 0; i + 4 < der.size(); ++i) {
    if (der[i] != 0x02 || der[i + 1] != 0x82) {
      continue;
    }
    const size_t length = (size_t{der[i + 2]} << 8) | der[i + 3];
    size_t start = i + 4;
    if (length == 257 && start < der.size() && der[start] == 0) {
      ++start;
    } else if (length != 256) {
      continue;
    }
    if (start + 256 <= der.size()) {
      return std::vector<uint8_t>(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(start) + 256);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> SigningKeyFromFile(const std::string& bytes, std::string* error) {
  if (bytes.size() == RECOVERY_SIGNING_KEY_SIZE) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> der(bytes.begin(), bytes.end());
  if (const size_t begin = bytes.find("-----BEGIN"); begin != std::string::npos) {
    const size_t body = bytes.find('\n', begin);
    const size_t end = body == std::string::npos ? std::string::npos : bytes.find("-----END", body);
    if (end == std::string::npos) {
      *error = "malformed PEM";
      return std::nullopt;
    }
    der = DecodeBase64(bytes.substr(body, end - body));
  }
  std::optional<std::vector<uint8_t>> modulus = ModulusOf(der);
  if (!modulus) {
    *error = "holds no RSA-2048 public key";
  }
  return modulus;
}

}  // namespace zkemu
