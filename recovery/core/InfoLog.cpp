/*
 * Applies small edits to a stored log variable by reading it whole, changing the bytes in memory
 * and writing them back. UpdateInfoLog does the reading and writing; the public functions supply
 * an edit from InfoLogFormat.
 */
#include "recovery/core/InfoLog.h"

#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

constexpr const CHAR16* kInfoLogName = u"OsRecoveryInfoLog";

// Reads the whole log, edits it in place and writes it back with the size it had.
template <typename Edit>
EFI_STATUS UpdateInfoLog(Edit edit) {
  PoolPtr<UINT8> log;
  UINTN size = 0;
  const EFI_STATUS status = ReadVariable(kInfoLogName, gRecoveryInfoLogVariableGuid, &log, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  edit(log.Get(), size);
  // The size read is the size written, so an edit that found no room writes the same bytes back
  // and still returns the write status.
  return gRT->SetVariable(kInfoLogName, &gRecoveryInfoLogVariableGuid, kNvBsRt, size, log.Get());
}

}  // namespace

EFI_STATUS RecordInfoLogSources(const InfoLogSource* sources, UINTN count) {
  return UpdateInfoLog([&](UINT8* log, UINTN size) { ApplyInfoLogSources(log, size, sources, count); });
}

EFI_STATUS RecordInfoLogEvent(UINT32 event) {
  return UpdateInfoLog([event](UINT8* log, UINTN size) { ApplyInfoLogEvent(log, size, event); });
}

EFI_STATUS MarkInfoLogAedRefreshed() {
  return UpdateInfoLog([](UINT8* log, UINTN size) { ApplyInfoLogAedRefreshed(log, size); });
}

}  // namespace zk::recovery
