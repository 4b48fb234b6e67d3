/*
 * Carries a payload to an SMM handler and back through a shared region buffer. The message is a
 * communicate header followed by the payload, and the reply is read from the same place. Buffers
 * are tracked by owner tag, so one release covers the message and any data buffer taken before it.
 */
#include "setup/config/SmmRequest.h"

#include "common/RegionBuffers.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/SmmCommunication.h"

namespace zk::setup {
namespace {

EFI_SMM_COMMUNICATION_PROTOCOL* gSmmCommunication = nullptr;

UINT64 OwnerTag() { return common::RegionOwnerTag(gSetupStringsPackageListGuid); }

}  // namespace

EFI_STATUS TakeSmmDataBuffer(UINTN size, void** buffer) { return common::TakeRegionBuffer(OwnerTag(), size, buffer); }

EFI_STATUS SendSmmRequest(const EFI_GUID& handler, void* payload, UINTN size) {
  if (payload == nullptr || size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 owner = OwnerTag();
  // Armed before the buffer is taken, so data buffers from TakeSmmDataBuffer are released even
  // when no message buffer is available.
  ScopeGuard release([owner] { common::ReleaseRegionBuffers(owner); });
  void* buffer = nullptr;
  EFI_STATUS status = common::TakeRegionBuffer(owner, sizeof(EFI_SMM_COMMUNICATE_HEADER) + size, &buffer);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
  CopyMem(&header->HeaderGuid, &handler, sizeof(EFI_GUID));
  // Counts the payload alone, while the size given to Communicate below includes the header.
  header->MessageLength = size;
  UINT8* message = static_cast<UINT8*>(buffer) + sizeof(EFI_SMM_COMMUNICATE_HEADER);
  CopyMem(message, payload, size);
  // Looked up until found, then kept for later requests.
  if (gSmmCommunication == nullptr) {
    void* found = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, &found))) {
      gSmmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(found);
    }
  }
  if (gSmmCommunication != nullptr) {
    UINTN communicated = sizeof(EFI_SMM_COMMUNICATE_HEADER) + size;
    gSmmCommunication->Communicate(gSmmCommunication, buffer, &communicated);
  }
  // Must happen before the guard releases the buffer on return. If the protocol was absent, this
  // copies back the bytes just sent.
  CopyMem(payload, message, size);
  return EFI_SUCCESS;
}

}  // namespace zk::setup
