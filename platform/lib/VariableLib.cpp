/*
 * Reads UEFI variables through the runtime services table, either into a pool buffer sized by a
 * prior query or into a caller's fixed string buffer. ReadVariableByte builds on ReadVariable and
 * turns every failure into its fallback.
 */
#include "platform/lib/VariableLib.h"

#include "platform/lib/Memory.h"

namespace zk {

EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, PoolPtr<UINT8>* data, UINTN* size,
                        UINT32* attributes) {
  if (name == nullptr || data == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  data->Reset();
  *size = 0;
  UINTN needed = 0;
  EFI_STATUS status = gRT->GetVariable(name, &guid, nullptr, &needed, nullptr);
  // With a size of 0, a success or warning here means there is no data to fetch, and it is
  // reported as EFI_NOT_FOUND.
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  PoolPtr<UINT8> buffer = AllocatePoolAs<UINT8>(needed);
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN got = needed;
  status = gRT->GetVariable(name, &guid, attributes, &got, buffer.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  *data = Move(buffer);
  *size = got;
  return EFI_SUCCESS;
}

EFI_STATUS ReadStringVariable(const CHAR16* name, const EFI_GUID& guid, UINTN declaredSize, CHAR16* buffer,
                              UINTN* size) {
  if (name == nullptr || buffer == nullptr || size == nullptr || declaredSize % 2 != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Clearing two bytes beyond what GetVariable may write provides the terminator: with
  // declaredSize 8, bytes 8 and 9 stay zero.
  SetMem(buffer, declaredSize + 2, 0);
  *size = declaredSize;
  const EFI_STATUS status = gRT->GetVariable(name, &guid, nullptr, size, buffer);
  if (EFI_ERROR(status)) {
    SetMem(buffer, declaredSize + 2, 0);
  }
  return status;
}

UINT8 ReadVariableByte(const CHAR16* name, const EFI_GUID& guid, UINT8 fallback) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariable(name, guid, &data, &size)) || size == 0) {
    return fallback;
  }
  return data[0];
}

}  // namespace zk
