#include "recovery/core/DriverState.h"

#include "platform/lib/Globals.h"

namespace zk::recovery {

UINT8 gRequestToken[RECOVERY_TOKEN_SIZE] = {};
UINT8 gLoadOptionReplacement[kLoadOptionReplacementSize] = {};
UINT8 gMarkerAbsent = 0;
UINT8 gPendingTriggerType = 0;
EFI_EVENT gRequestReadyToBootEvent = nullptr;
EFI_EVENT gPendingReadyToBootEvent = nullptr;
UINT64 gTscTicksPerSecond = 0;

void CloseReadyToBootEvent(EFI_EVENT* event) {
  if (event != nullptr && *event != nullptr) {
    // A closed event is forgotten either way: it is never closed or signalled twice.
    static_cast<void>(gBS->CloseEvent(*event));
    *event = nullptr;
  }
}

}  // namespace zk::recovery
