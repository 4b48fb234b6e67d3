/*
 * Reads whether a network interface has media, and polls until it does or the wait runs out.
 * DetectMediaWaitTimeout looks up one protocol on the handle and keeps it in a MediaSource, and
 * ReadMediaState picks the reader by which pointer is set. Two results travel separately: the
 * returned status tells whether the reading worked, *mediaState what it found, so "no media" is
 * still a successful read.
 */
#include "platform/lib/NetworkMedia.h"

#include "platform/lib/Core.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/AdapterInformation.h"
#include "platform/uefi/protocol/SimpleNetwork.h"

namespace zk {
namespace {

constexpr UINT64 kMediaPollUs = 100000;

// The interface's media state through whichever of the two protocols it has.
struct MediaSource {
  // Takes precedence when set; network is then null and must not be used.
  EFI_ADAPTER_INFORMATION_PROTOCOL* adapter;
  EFI_SIMPLE_NETWORK_PROTOCOL* network;
};

EFI_STATUS ReadAdapterMediaState(EFI_ADAPTER_INFORMATION_PROTOCOL* adapter, EFI_STATUS* mediaState) {
  PoolPtr<EFI_ADAPTER_INFO_MEDIA_STATE> block;
  UINTN size = 0;
  const EFI_STATUS status =
      adapter->GetInformation(adapter, &gEfiAdapterInfoMediaStateGuid, block.ReceiveVoid(), &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Success with no block or a short one is turned into an error before MediaState is read.
  if (!block || size < sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
    return EFI_DEVICE_ERROR;
  }
  *mediaState = block->MediaState;
  return EFI_SUCCESS;
}

EFI_STATUS ReadMediaState(const MediaSource& source, EFI_STATUS* mediaState) {
  if (source.adapter != nullptr) {
    return ReadAdapterMediaState(source.adapter, mediaState);
  }
  // GetStatus refreshes the mode's media flag.
  const EFI_STATUS status = source.network->GetStatus(source.network, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (source.network->Mode == nullptr || source.network->Mode->MediaPresentSupported == FALSE) {
    return EFI_UNSUPPORTED;
  }
  *mediaState = source.network->Mode->MediaPresent != FALSE ? EFI_SUCCESS : EFI_NO_MEDIA;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DetectMediaWaitTimeout(EFI_HANDLE handle, UINT64 waitUs, EFI_STATUS* mediaState) {
  if (handle == nullptr || mediaState == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* adapter = nullptr;
  void* network = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiAdapterInformationProtocolGuid, &adapter))) {
    adapter = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiSimpleNetworkProtocolGuid, &network)) || network == nullptr) {
      return EFI_UNSUPPORTED;
    }
  }
  const MediaSource source{static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(adapter),
                           static_cast<EFI_SIMPLE_NETWORK_PROTOCOL*>(network)};
  EFI_STATUS status = ReadMediaState(source, mediaState);
  // The first read precedes any wait, so waitUs 0 gives one immediate reading, and a failed read
  // ends the loop. With waitUs 250000 the steps are 100000, 100000 and 50000: four reads if media
  // never appears.
  for (UINT64 waited = 0; !EFI_ERROR(status) && *mediaState != EFI_SUCCESS && waited < waitUs;) {
    const UINT64 step = Min(kMediaPollUs, waitUs - waited);
    gBS->Stall(static_cast<UINTN>(step));
    waited += step;
    status = ReadMediaState(source, mediaState);
  }
  return status;
}

}  // namespace zk
