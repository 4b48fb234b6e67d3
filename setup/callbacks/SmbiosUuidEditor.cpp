// The SMBIOS UUID override (E83D2AA9, 16 bytes, all 0xFF for "not set"), edited as 32 hex
// digits in memory order.
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"
#include "setup/callbacks/StringFieldEditor.h"
#include "setup/config/BrowserData.h"

namespace zk::setup {
namespace {

constexpr UINTN kUuidSize = 16;
// 32 digits and the terminator, 33 characters.
constexpr UINTN kUuidChars = 2 * kUuidSize + 1;

bool AllBytes(const UINT8* bytes, UINT8 value) {
  for (UINTN i = 0; i < kUuidSize; ++i) {
    if (bytes[i] != value) {
      return false;
    }
  }
  return true;
}

// Exactly 32 hex digits, nothing else.
bool ParseUuid(const CHAR16* text, UINT8* bytes) {
  // Two digits make one byte: "4F" gives 4 << 4 | 15 = 0x4F. The second digit is read only when
  // the first is valid, so a text that ends early is not read past its terminator.
  for (UINTN i = 0; i < kUuidSize; ++i) {
    const INTN high = HexDigitValue(text[2 * i]);
    const INTN low = high < 0 ? -1 : HexDigitValue(text[2 * i + 1]);
    if (low < 0) {
      return false;
    }
    bytes[i] = static_cast<UINT8>(high << 4 | low);
  }
  // A 33rd character makes the text invalid even when the first 32 are digits.
  return text[2 * kUuidSize] == 0;
}

}  // namespace

// Reads the bytes, shows them as hex text, lets the user edit that text and parses it back. Both
// the read and the write go through the browser's copy of the varstore, so the form and this
// handler work on the same value.
EFI_STATUS EFIAPI HandleSmbiosUuid(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionSmbiosUuid};
  EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 uuid[kUuidSize] = {};
  if (!ReadBrowserData(gZkFactoryVariableGuid, u"E83D2AA9", kUuidSize, uuid)) {
    return EFI_NOT_FOUND;
  }
  CHAR16 field[kUuidChars] = {};
  // When the override is not set the field stays empty, so the user does not see 32 F digits.
  if (!AllBytes(uuid, 0xFF)) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (UINTN i = 0; i < kUuidSize; ++i) {
      // High half first, so 0xA7 becomes "A7", the order ParseUuid expects.
      field[2 * i] = static_cast<CHAR16>(kDigits[uuid[i] >> 4]);
      field[2 * i + 1] = static_cast<CHAR16>(kDigits[uuid[i] & 0xF]);
    }
  }
  PoolPtr<CHAR16> title(FetchSetupText(kStrSmbiosUuid));
  if (!title) {
    return EFI_NOT_FOUND;
  }
  status = EditStringField(field, kUuidChars, title.Get(), true);
  // Compared with EFI_SUCCESS and not tested with EFI_ERROR, so a warning status also ends here
  // with nothing written.
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINT8 entered[kUuidSize] = {};
  // All 0xFF would read back as "not set", and all zeros is refused as well. The check comes
  // before the write, so a bad entry leaves the old value in place.
  if (!ParseUuid(field, entered) || AllBytes(entered, 0xFF) || AllBytes(entered, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return WriteBrowserData(gZkFactoryVariableGuid, u"E83D2AA9", kUuidSize, entered) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace zk::setup
