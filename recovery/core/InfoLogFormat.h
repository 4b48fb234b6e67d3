// Field edits of OsRecoveryInfoLog, a log that something else creates and sizes. The edits
// never write past the stored size: a field that does not fit is left out.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::recovery {

inline constexpr UINTN kInfoLogMaxSources = 4;
inline constexpr UINTN kInfoLogCountOffset = 0;
inline constexpr UINTN kInfoLogFirstEntryOffset = 1;
inline constexpr UINTN kInfoLogEntrySize = 6;  // UINT16 agent version, UINT32 source kind
inline constexpr UINTN kInfoLogAedRefreshedOffset = 40;
inline constexpr UINTN kInfoLogEventOffset = 44;
inline constexpr UINTN kInfoLogFullSize = 48;

// Failure events.
inline constexpr UINT32 InfoLogNoSource = 1;
inline constexpr UINT32 InfoLogSourceFilesFailed = 2;
inline constexpr UINT32 InfoLogAedRefreshFailed = 3;
inline constexpr UINT32 InfoLogExportFailed = 4;
inline constexpr UINT32 InfoLogBootFailed = 5;

struct InfoLogSource {
  UINT16 AgentVersion;
  UINT32 Kind;
};

// Stores up to four entries in order and their count in byte 0. With a short log the count
// says how many entries were actually stored.
void ApplyInfoLogSources(UINT8* log, UINTN size, const InfoLogSource* sources, UINTN count);
// Stores the event at offset 44; a later event overwrites an earlier one.
void ApplyInfoLogEvent(UINT8* log, UINTN size, UINT32 event);
// Stores 1 at offset 40.
void ApplyInfoLogAedRefreshed(UINT8* log, UINTN size);

}  // namespace zk::recovery
