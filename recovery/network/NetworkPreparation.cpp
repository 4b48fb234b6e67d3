#include "recovery/network/NetworkPreparation.h"

#include "platform/lib/Globals.h"
#include "platform/vendor/NetworkServiceProtocols.h"

namespace zk::recovery {
namespace {

bool gNetworkStarted = false;

void StartNetworkOnce() {
  if (gNetworkStarted) {
    return;
  }
  gNetworkStarted = true;
  void* interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gNetworkStartProtocolGuid, nullptr, &interface))) {
    (void)static_cast<NetworkStartProtocol*>(interface)->Start();
  }
}

}  // namespace

EFI_STATUS PrepareRecoveryNetwork(BOOLEAN enable) {
  StartNetworkOnce();
  // The interface choice, its addresses and their restoration build on this entry point.
  (void)enable;
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
