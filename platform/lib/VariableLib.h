// UEFI variable reads both drivers share.
#pragma once

#include "platform/lib/Pool.h"
#include "platform/uefi/SystemTable.h"

namespace zk {

inline constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a whole variable: a size query, then a pool buffer of the reported size. Any status of
// the size query other than EFI_BUFFER_TOO_SMALL is returned as is. On success the caller owns
// the buffer; attributes may be null.
EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, PoolPtr<UINT8>* data, UINTN* size,
                        UINT32* attributes = nullptr);

// Reads a variable that holds a UCS-2 string of at most declaredSize bytes into buffer, which
// has room for declaredSize + 2 bytes: the copy is always terminated, whatever the stored bytes
// are. *size is the stored size.
//   EFI_BUFFER_TOO_SMALL  the variable is larger than declaredSize (nothing is copied)
//   other errors          GetVariable's
EFI_STATUS ReadStringVariable(const CHAR16* name, const EFI_GUID& guid, UINTN declaredSize, CHAR16* buffer,
                              UINTN* size);

// The first byte of a variable; fallback when it cannot be read or is empty.
UINT8 ReadVariableByte(const CHAR16* name, const EFI_GUID& guid, UINT8 fallback);

}  // namespace zk
