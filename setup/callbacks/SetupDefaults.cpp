/*
 * Turns an operation value into one call of the defaults protocol. The protocol is located on each
 * call, the shared parameter block is filled, the chosen function runs and the block is cleared.
 */
#include "setup/callbacks/SetupDefaults.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"

namespace zk::setup {
namespace {

// One block for the whole driver, so a second call made while an operation is running would
// overwrite the parameters of the first.
DefaultsParameters gDefaultsParameters{};

}  // namespace

EFI_STATUS CallSetupDefaults(DefaultsOperation operation, const void* data, UINTN size) {
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSetupDefaultsProtocolGuid, nullptr, &found))) {
    return EFI_NOT_FOUND;
  }
  auto* defaults = static_cast<SetupDefaultsProtocol*>(found);
  // A size of 0 drops the data pointer as well, so the operation never sees a pointer without a
  // length.
  gDefaultsParameters = {DEFAULTS_PARAMETERS_KIND, size == 0 ? nullptr : data, size == 0 ? 0 : size, 0};
  DefaultsRequest request{};
  request.Version = DEFAULTS_REQUEST_VERSION;
  request.Parameters = &gDefaultsParameters;
  // The last branch takes whatever is not named above it; a new enumerator needs its own test here
  // or it would restore the security defaults.
  SETUP_DEFAULTS_OPERATION call = operation == DefaultsOperation::LoadFactory   ? defaults->LoadFactoryDefaults
                                  : operation == DefaultsOperation::LoadCustom  ? defaults->LoadCustomDefaults
                                  : operation == DefaultsOperation::CustomSaved ? defaults->CustomDefaultsSaved
                                                                                : defaults->RestoreSecurityDefaults;
  const EFI_STATUS status = call(&request);
  gDefaultsParameters = {};
  return status;
}

}  // namespace zk::setup
