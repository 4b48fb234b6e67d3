// The policy records as the variable store holds them: ZkCpr, FactoryConfig, FactoryConfigFlags,
// OsRecoveryPendingTrigger and the first-byte flags, each read from a heap block of exactly the
// stored size so that a read past it is caught. The first input byte picks the stored size of
// each record from the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "recovery/core/PolicyRules.h"

namespace {

using namespace zk::recovery;

// The input's bytes copied into a block of exactly size bytes.
std::unique_ptr<UINT8[]> Stored(const uint8_t* data, size_t available, size_t size) {
  std::unique_ptr<UINT8[]> block(new UINT8[size == 0 ? 1 : size]());
  std::memcpy(block.get(), data, available < size ? available : size);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const UINT8 pick = data[0];
  const uint8_t* rest = data + 1;
  const size_t available = size - 1;

  // ZkCpr: every stored byte counts, the missing ones are 0.
  const size_t cprSize = pick % 6;
  auto cpr = Stored(rest, available, cprSize);
  CprRecord record{};
  const bool read = CprFromData(cpr.get(), cprSize, &record);
  if (read != (cprSize != 0)) {
    std::abort();
  }
  const auto* fields = reinterpret_cast<const UINT8*>(&record);
  for (size_t i = 0; read && i < sizeof record; ++i) {
    if (fields[i] != (i < cprSize ? cpr[i] : 0)) {
      std::abort();
    }
  }

  // FactoryConfig: only exactly 500 bytes can hold a code; the sizes around it are tried too.
  const size_t factorySize = kFactoryConfigSize - 2 + pick % 5;
  auto factory = Stored(rest, available, factorySize);
  if (FactoryFeatureFromData(factory.get(), factorySize) && factorySize != kFactoryConfigSize) {
    std::abort();
  }

  const size_t flagsSize = pick % 32;
  auto flags = Stored(rest, available, flagsSize);
  if (FactoryModeFromFlags(flags.get(), flagsSize) && flagsSize <= kFactoryModeFlagOffset) {
    std::abort();
  }

  const size_t triggerSize = pick % 3;
  auto trigger = Stored(rest, available, triggerSize);
  UINT8 type = 0;
  if (PendingTriggerFromData(trigger.get(), triggerSize, &type) && (triggerSize != 1 || type < 1 || type > 4)) {
    std::abort();
  }
  (void)FirstByteSet(trigger.get(), triggerSize);
  return 0;
}
