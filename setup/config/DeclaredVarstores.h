// The varstores the four form sets of this driver declare, read from the compiled forms
// packages themselves: Config Access serves these and no other variable.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// Whether a forms blob (a UINT32 total length, then packages) declares a buffer varstore of
// this GUID and name; *size (may be null) is its declared size. Pure: no service is called.
bool BlobDeclaresVarstore(const UINT8* blob, const EFI_GUID& guid, const CHAR16* name, UINT16* size);

// The same over the driver's four form sets.
bool IsDeclaredVarstore(const EFI_GUID& guid, const CHAR16* name, UINT16* size = nullptr);

}  // namespace zk::setup
