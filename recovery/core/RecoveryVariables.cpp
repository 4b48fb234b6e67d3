/*
 * Reads a variable of unknown size in two calls: the first learns the size, the second fills a
 * pool buffer that passes to the caller only on success.
 */
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {

EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, PoolPtr<UINT8>* data, UINTN* size,
                        UINT32* attributes) {
  if (name == nullptr || data == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Cleared first, so that every failure from here on leaves no data and a size of 0.
  data->Reset();
  *size = 0;
  UINTN needed = 0;
  EFI_STATUS status = gRT->GetVariable(name, &guid, nullptr, &needed, nullptr);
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

}  // namespace zk::recovery
