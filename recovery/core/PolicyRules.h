// The recovery policy decided from the bytes of stored variables: functions that call no
// service, so that every edge of a stored value can be checked alone.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"

namespace zk::recovery {

// ZkCpr, the recovery policy record the setup forms store.
struct EFI_PACKED CprRecord {
  UINT8 Enabled;
  UINT8 RecoverFromNetwork;
  UINT8 RecoverAfterBootFailure;
  UINT8 PromptBeforeBootFailureRecovery;
};
static_assert(sizeof(CprRecord) == 4);
static_assert(EFI_OFFSET_OF(CprRecord, RecoverAfterBootFailure) == 2);

inline constexpr UINTN kFactoryConfigSize = 500;     // 250 UCS-2 characters
inline constexpr UINTN kFactoryModeFlagOffset = 24;  // in FactoryConfigFlags

// Byte 0 is nonzero (OsRecoveryNeeded, AEDFactoryConfigFlags).
bool FirstByteSet(const UINT8* data, UINTN size);

// OsRecoveryPendingTrigger: exactly one byte holding 1 to 4; type (optional) receives it.
bool PendingTriggerFromData(const UINT8* data, UINTN size, UINT8* type);

// FactoryConfig: exactly 500 bytes, characters 0 and 1 nonzero, and the code "qV" at one of the
// character pairs (0,1), (2,3) ... (244,245).
bool FactoryFeatureFromData(const UINT8* data, UINTN size);

// FactoryConfigFlags: byte 24 nonzero. A variable too short to hold byte 24 is not factory mode.
bool FactoryModeFromFlags(const UINT8* data, UINTN size);

// ZkCpr: the stored bytes of the record, those a shorter variable lacks as 0 (a field that was
// never stored is not switched on); false for an empty or absent variable.
bool CprFromData(const UINT8* data, UINTN size, CprRecord* record);

// Whether first, without its end node, equals the start of second. A path that is only an end
// node is a prefix of every path; a malformed path (size 0) is never a prefix.
bool IsDevicePathBytePrefix(const EFI_DEVICE_PATH_PROTOCOL* first, const EFI_DEVICE_PATH_PROTOCOL* second);

}  // namespace zk::recovery
