/*
 * Stores the outcome status and the agent version as little-endian bytes in UEFI variables under
 * one vendor GUID, and reads the status back through ReadVariable. The writers return the
 * SetVariable status unchanged, so a failed write is left to the caller.
 */
#include "recovery/core/RecoveryStatus.h"

#include "platform/lib/Core.h"
#include "platform/lib/Memory.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {

EFI_STATUS WriteRecoveryStatus(EFI_STATUS status) {
  UINT8 value[4];
  WriteLe32(value, static_cast<UINT32>(status));
  return gRT->SetVariable(u"OsRecoveryStatus", &gZkRecoveryVariableGuid, kNvBsRt, sizeof(value), value);
}

EFI_STATUS ReadRecoveryStatus(UINT32* value) {
  if (value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const EFI_STATUS status = ReadVariable(u"OsRecoveryStatus", gZkRecoveryVariableGuid, &data, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Bytes a shorter variable does not store count as 0.
  UINT8 stored[sizeof(UINT32)] = {};
  // A longer variable is cut to its first four bytes; a two-byte one holding 34 12 reads as
  // 0x00001234.
  CopyMem(stored, data.Get(), Min<UINTN>(size, sizeof(stored)));
  *value = ReadLe32(stored);
  return EFI_SUCCESS;
}

EFI_STATUS WriteAgentVersion(UINT16 version) {
  UINT8 value[2];
  WriteLe16(value, version);
  return gRT->SetVariable(u"OsRecoveryAgentVer", &gZkRecoveryVariableGuid, kNvBsRt, sizeof(value), value);
}

}  // namespace zk::recovery
