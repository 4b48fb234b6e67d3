// Lookups in the HOB list the PEI phase handed over: the boot mode and GUID-extension HOBs.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/pi/Hob.h"

namespace zk {

// The boot mode of the handoff table; false without a HOB list.
bool GetBootMode(EFI_BOOT_MODE* mode);

// The data of the first GUID-extension HOB named guid (HobLength less the 24-byte header), or
// an empty span. A HOB shorter than its header ends the walk.
ByteSpan FindGuidHobData(const EFI_GUID& guid);

}  // namespace zk
