#include "emulator/vendor/SigningKeyFile.h"

#include "emulator/core/RsaKeys.h"
#include "platform/vendor/RecoverySettingsProtocol.h"

namespace zkemu {

std::optional<std::vector<uint8_t>> SigningKeyFromFile(const std::string& bytes, std::string* error) {
  if (bytes.size() == RECOVERY_SIGNING_KEY_SIZE) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  return ReadRsaModulus(std::vector<uint8_t>(bytes.begin(), bytes.end()), error);
}

}  // namespace zkemu
