// The companion driver's own protocol, through which the test application moves the machine
// on: it installs the services configured with install-at=late, as another driver would after
// the drivers under test started.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gZkCheckControlProtocolGuid = {
    0xAB86011F, 0x306C, 0x4D69, {0xB8, 0x0A, 0xB5, 0x58, 0x59, 0x4C, 0x1E, 0x4C}};

struct ZkCheckControlProtocol {
  EFI_STATUS(EFIAPI* InstallLateServices)();
};
static_assert(sizeof(ZkCheckControlProtocol) == 8);
