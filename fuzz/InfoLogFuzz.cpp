// OsRecoveryInfoLog as something else created and sized it: the field edits on a log of the
// stored size (the buffer is exactly that long, so a write past it is caught), with sources and
// an event taken from the input. Input: a size byte, a count byte, the event, then the sources
// (UINT16 version, UINT32 kind each) and the log's old bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "recovery/core/InfoLogFormat.h"

namespace {

using namespace zk::recovery;

constexpr size_t kHeader = 1 + 1 + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) {
    return 0;
  }
  const size_t logSize = data[0] % 64;
  const size_t count = data[1] % 8;
  UINT32 event = 0;
  std::memcpy(&event, data + 2, 4);
  std::vector<InfoLogSource> sources(count);
  size_t at = kHeader;
  for (InfoLogSource& s : sources) {
    if (size - at >= 6) {
      std::memcpy(&s.AgentVersion, data + at, 2);
      std::memcpy(&s.Kind, data + at + 2, 4);
      at += 6;
    }
  }
  // A heap block of exactly the stored size: ASan sees any byte written past it.
  std::unique_ptr<UINT8[]> log(new UINT8[logSize == 0 ? 1 : logSize]);
  const size_t old = size - at < logSize ? size - at : logSize;
  std::memset(log.get(), 0, logSize == 0 ? 1 : logSize);
  std::memcpy(log.get(), data + at, old);

  ApplyInfoLogSources(log.get(), logSize, sources.data(), sources.size());
  if (logSize > kInfoLogCountOffset) {
    const size_t fit = logSize <= kInfoLogFirstEntryOffset ? 0 : (logSize - kInfoLogFirstEntryOffset) / kInfoLogEntrySize;
    const size_t stored = log[kInfoLogCountOffset];
    if (stored > kInfoLogMaxSources || stored > count || stored > fit) {
      std::abort();  // the count must say what was actually stored
    }
  }
  ApplyInfoLogEvent(log.get(), logSize, event);
  ApplyInfoLogAedRefreshed(log.get(), logSize);
  ApplyInfoLogSources(log.get(), logSize, nullptr, count);
  return 0;
}
