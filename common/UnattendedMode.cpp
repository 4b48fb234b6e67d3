/*
 * Asks boot services for the protocol and reduces its answer to a bool; a failed lookup or a null
 * interface gives false.
 */
#include "common/UnattendedMode.h"

#include "platform/lib/Globals.h"
#include "platform/vendor/PlatformStateProtocols.h"

namespace zk::common {

bool IsUnattendedModeActive() {
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gUnattendedModeProtocolGuid, nullptr, &found)) || found == nullptr) {
    return false;
  }
  return static_cast<UnattendedModeProtocol*>(found)->IsActive() != FALSE;
}

}  // namespace zk::common
