// Updates of OsRecoveryInfoLog. The driver never creates the log: without one nothing is
// written and the read status is returned (callers ignore it).
#pragma once

#include "recovery/core/InfoLogFormat.h"

namespace zk::recovery {

// The sources in the order they will be tried (at most four are logged).
EFI_STATUS RecordInfoLogSources(const InfoLogSource* sources, UINTN count);
EFI_STATUS RecordInfoLogEvent(UINT32 event);
EFI_STATUS MarkInfoLogAedRefreshed();

}  // namespace zk::recovery
