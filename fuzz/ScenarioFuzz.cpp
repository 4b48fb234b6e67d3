// Scenario files: whatever the text, loading either gives a checked scenario or a ScenarioError
// naming where it went wrong; any other exception escaping is a fault of the loader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/scenario/Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)zkemu::LoadScenarioText(text, "fuzz.yaml");
  } catch (const zkemu::ScenarioError&) {
  }
  return 0;
}
