// The memory slot lines of the System Information page: one label and one value line per
// memory device, in the lists of memory array 1 or of the other arrays.
#pragma once

#include "platform/uefi/protocol/Smbios.h"
#include "platform/vendor/SetupPlatformProtocols.h"

namespace zk::setup {

// A second walk over every record: the first two memory arrays' device counts into ZkCpuFlags,
// each device's size and maker, and its locator as the label.
void FillMemorySlots(EFI_SMBIOS_PROTOCOL* smbios, SystemInfoSinkProtocol* sink);

}  // namespace zk::setup
