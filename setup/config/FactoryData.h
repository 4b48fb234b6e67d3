// Requests to the factory-data SMM handler, the only writer of FactoryConfig and BuildId.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// Sends a FactoryDataRequest of this kind (FACTORY_DATA_x) with text, measured within
// maxCharacters and sent terminated in a region buffer of its own. Returns the handler's
// status: EFI_INVALID_PARAMETER, as preset, when no handler answered; a region-buffer failure
// is returned before anything is sent.
EFI_STATUS SendFactoryDataRequest(UINT8 kind, const CHAR16* text, UINTN maxCharacters);

}  // namespace zk::setup
