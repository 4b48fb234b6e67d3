#include "platform/lib/NetworkMedia.h"

#include "platform/lib/Core.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/AdapterInformation.h"

namespace zk {
namespace {

constexpr UINT64 kMediaPollUs = 100000;

EFI_STATUS ReadMediaState(EFI_ADAPTER_INFORMATION_PROTOCOL* adapter, EFI_STATUS* mediaState) {
  PoolPtr<EFI_ADAPTER_INFO_MEDIA_STATE> block;
  UINTN size = 0;
  const EFI_STATUS status =
      adapter->GetInformation(adapter, &gEfiAdapterInfoMediaStateGuid, block.ReceiveVoid(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!block || size < sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
    return EFI_DEVICE_ERROR;
  }
  *mediaState = block->MediaState;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DetectMediaWaitTimeout(EFI_HANDLE handle, UINT64 waitUs, EFI_STATUS* mediaState) {
  if (handle == nullptr || mediaState == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiAdapterInformationProtocolGuid, &interface))) {
    return EFI_UNSUPPORTED;
  }
  auto* adapter = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
  EFI_STATUS status = ReadMediaState(adapter, mediaState);
  for (UINT64 waited = 0; !EFI_ERROR(status) && *mediaState != EFI_SUCCESS && waited < waitUs;) {
    const UINT64 step = Min(kMediaPollUs, waitUs - waited);
    gBS->Stall(static_cast<UINTN>(step));
    waited += step;
    status = ReadMediaState(adapter, mediaState);
  }
  return status;
}

}  // namespace zk
