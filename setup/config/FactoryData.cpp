/*
 * Passes text to the factory-data handler in two pieces: the characters in one region buffer, and
 * a small request record that holds their address. The text buffer has to be taken before
 * SendSmmRequest, which releases both on its way out.
 */
#include "setup/config/FactoryData.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "setup/config/SmmRequest.h"

namespace zk::setup {

EFI_STATUS SendFactoryDataRequest(UINT8 kind, const CHAR16* text, UINTN maxCharacters) {
  if (text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN length = StrnLenS(text, maxCharacters);
  void* data = nullptr;
  EFI_STATUS status = TakeSmmDataBuffer((length + 1) * sizeof(CHAR16), &data);
  if (EFI_ERROR(status)) {
    return status;
  }
  CopyMem(data, text, length * sizeof(CHAR16));
  // The source may fill all maxCharacters without a NUL, so one is added: 10 characters take 22
  // bytes.
  static_cast<CHAR16*>(data)[length] = 0;
  FactoryDataRequest request = {};
  request.Kind = kind;
  request.Data = reinterpret_cast<UINTN>(data);
  request.Status = EFI_INVALID_PARAMETER;
  status = SendSmmRequest(gFactoryDataHandlerGuid, &request, sizeof request);
  // The record was overwritten with the handler's copy, so Status is read only after the send
  // succeeded.
  return EFI_ERROR(status) ? status : static_cast<EFI_STATUS>(request.Status);
}

}  // namespace zk::setup
