// A signing-key file a scenario names: 256 raw bytes, PEM or DER. A key that is read is always
// 256 bytes; anything else is refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulator/vendor/SigningKeyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto key = zkemu::SigningKeyFromFile(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (key ? key->size() != 256 || !error.empty() : error.empty()) {
    std::abort();
  }
  return 0;
}
