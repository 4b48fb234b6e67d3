/*
 * Copies one option byte into a CMOS bit from two sources. The handler reads the record as the
 * open form browser holds it, the restore reads the stored variable, and both end in the same
 * read-modify-write. On either path only the value 1 sets the bit; other values clear it.
 */
#include "setup/callbacks/FastBoot.h"

#include "common/CmosAccess.h"
#include "platform/lib/VariableLib.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/Handlers.h"
#include "setup/config/BrowserData.h"

namespace zk::setup {

void WriteFastBootBit(bool enabled) {
  const UINT8 byte = common::ReadCmos(common::kCmosFastBootIndex);
  const UINT8 bit = common::kCmosFastBootBit;
  // With bit 0 as the mask, 0xA4 becomes 0xA5 when enabled, and 0xA5 goes back to 0xA4 when not.
  common::WriteCmos(common::kCmosFastBootIndex, static_cast<UINT8>(enabled ? byte | bit : byte & ~bit));
}

void RestoreFastBootBitFromStore() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariable(u"ZK_BootOptions", gZkVendorVariableGuid, &data, &size)) || size < kBootOptionsSize) {
    return;
  }
  WriteFastBootBit(data[kBootOptionsFastBoot] == 1);
}

EFI_STATUS EFIAPI HandleFastBoot(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionFastBoot};
  EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 options[kBootOptionsSize] = {};
  if (!ReadBrowserData(gZkVendorVariableGuid, u"ZK_BootOptions", sizeof options, options)) {
    return EFI_NOT_FOUND;
  }
  WriteFastBootBit(options[kBootOptionsFastBoot] == 1);
  return EFI_SUCCESS;
}

}  // namespace zk::setup
