/*
 * Writes single fields into a log buffer at fixed offsets, each after a size check.
 */
#include "recovery/core/InfoLogFormat.h"

#include "platform/lib/Core.h"

namespace zk::recovery {

void ApplyInfoLogSources(UINT8* log, UINTN size, const InfoLogSource* sources, UINTN count) {
  if (log == nullptr || size <= kInfoLogCountOffset) {
    return;
  }
  log[kInfoLogCountOffset] = 0;
  UINT8 stored = 0;
  for (UINTN i = 0; sources != nullptr && i < count && i < kInfoLogMaxSources; ++i) {
    const UINTN offset = kInfoLogFirstEntryOffset + i * kInfoLogEntrySize;
    // With size 15, entry 0 ends at 7 and entry 1 at 13; entry 2 would end at 19, so the loop
    // stops and the count becomes 2.
    if (offset + kInfoLogEntrySize > size) {
      break;
    }
    WriteLe16(log + offset, sources[i].AgentVersion);
    WriteLe32(log + offset + 2, sources[i].Kind);
    ++stored;
  }
  log[kInfoLogCountOffset] = stored;
}

void ApplyInfoLogEvent(UINT8* log, UINTN size, UINT32 event) {
  if (log != nullptr && size >= kInfoLogEventOffset + 4) {
    WriteLe32(log + kInfoLogEventOffset, event);
  }
}

void ApplyInfoLogAedRefreshed(UINT8* log, UINTN size) {
  if (log != nullptr && size > kInfoLogAedRefreshedOffset) {
    log[kInfoLogAedRefreshedOffset] = 1;
  }
}

}  // namespace zk::recovery
