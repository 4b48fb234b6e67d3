// The string-field editors of the system IDs and the machine unique data: each reads its
// varstore from the browser, edits one field and writes the whole varstore back.
#include "platform/lib/Pool.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"
#include "setup/callbacks/StringFieldEditor.h"
#include "setup/config/BrowserData.h"
#include "setup/config/FactoryData.h"

namespace zk::setup {
namespace {

// Places one editable text inside a browser varstore. The size is in bytes but firstChar and
// maxChars count CHAR16 units, so (firstChar + maxChars) * 2 must not exceed varstoreSize.
struct StringField {
  EFI_QUESTION_ID questionId;
  const EFI_GUID* guid;
  const CHAR16* varstore;
  UINTN varstoreSize;  // bytes
  UINTN firstChar;
  UINTN maxChars;  // terminator included
  EFI_STRING_ID title;
  bool clearHint;
};

// Rows that name the same varstore divide it without overlap and must agree on its size. In
// ZK_TAGS the fields take characters 0 to 80 and 81 to 161, which is 162 characters or 324 bytes.
// In ZK_MUD each field starts where the one before it ends, at 0, 33, 82, 131 and 146, and the
// last stops at 207 of 215 characters.
constexpr StringField kStringFields[] = {
    {kQuestionAssetTrackingNumber, &gZkVendorVariableGuid, u"ZK_TAGS", 324, 0, 81, kStrAssetTrackingNumber, true},
    {kQuestionOwnershipTag, &gZkVendorVariableGuid, u"ZK_TAGS", 324, 81, 81, kStrOwnershipTag, true},
    {kQuestionFeatureByte, &gZkFactoryVariableGuid, u"FactoryConfig", 500, 0, 250, kStrFeatureByte, false},
    {kQuestionBuildId, &gZkFactoryVariableGuid, u"BuildId", 112, 0, 55, kStrBuildId, true},
    {kQuestionSerialNumber, &gZkFactoryVariableGuid, u"ZK_MUD", 430, 0, 33, kStrSerialNumber, true},
    {kQuestionSkuNumber, &gZkFactoryVariableGuid, u"ZK_MUD", 430, 33, 49, kStrSkuNumber, true},
    {kQuestionProductFamily, &gZkFactoryVariableGuid, u"ZK_MUD", 430, 82, 49, kStrProductFamily, true},
    {kQuestionSystemBoardCtNumber, &gZkFactoryVariableGuid, u"ZK_MUD", 430, 131, 15, kStrSystemBoardCtNumber, true},
    {kQuestionProductName, &gZkFactoryVariableGuid, u"ZK_MUD", 430, 146, 61, kStrProductName, true},
};

const StringField* FieldOf(EFI_QUESTION_ID id) {
  for (const StringField& field : kStringFields) {
    if (field.questionId == id) {
      return &field;
    }
  }
  return nullptr;
}

// What a field's edited text must pass before it goes back to the browser.
typedef EFI_STATUS (*FieldCheck)(const CHAR16* field, UINTN maxChars);

// Works on a private copy of the varstore: read it, edit one field in place, run the optional
// check, write it back. An early return therefore leaves the browser's data as it was.
EFI_STATUS EditField(CallbackRequest* request, const EFI_QUESTION_ID* ids, UINTN count, FieldCheck check) {
  EFI_STATUS status = CheckRequest(request, ids, count);
  if (EFI_ERROR(status)) {
    return status;
  }
  // FieldOf finds a row because CheckRequest has let through only IDs from the caller's list. An
  // ID added to such a list needs a row in kStringFields as well.
  const StringField& field = *FieldOf(request->QuestionId);
  PoolPtr<UINT8> data(static_cast<UINT8*>(AllocateZeroPool(field.varstoreSize)));
  if (!data) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The whole varstore is read because the whole of it is written back; the neighbouring fields
  // keep their values only through this copy.
  if (!ReadBrowserData(*field.guid, field.varstore, field.varstoreSize, data.Get())) {
    return EFI_NOT_FOUND;
  }
  PoolPtr<CHAR16> title(FetchSetupText(field.title));
  if (!title) {
    return EFI_NOT_FOUND;
  }
  // These varstores are UCS-2 arrays; fields are counted in characters.
  CHAR16* text = reinterpret_cast<CHAR16*>(data.Get()) + field.firstChar;
  status = EditStringField(text, field.maxChars, title.Get(), field.clearHint);
  // Compared with EFI_SUCCESS rather than tested with EFI_ERROR, so a warning status also ends the
  // edit without a write.
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (check != nullptr) {
    status = check(text, field.maxChars);
    if (status != EFI_SUCCESS) {
      return status;
    }
  }
  return WriteBrowserData(*field.guid, field.varstore, field.varstoreSize, data.Get()) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Passes the full field length, terminator included, not the length of the typed text. Whatever
// status the request fails with, the user sees the same message and the caller gets EFI_CRC_ERROR,
// which keeps EditField from writing.
EFI_STATUS CheckFeatureByte(const CHAR16* field, UINTN maxChars) {
  if (SendFactoryDataRequest(FACTORY_DATA_VALIDATE_FEATURE, field, maxChars) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  ShowMessageBox(kStrFeatureByte, kStrFeatureByteCrcFailed);
  return EFI_CRC_ERROR;
}

}  // namespace

EFI_STATUS EFIAPI HandleSystemTags(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionAssetTrackingNumber, kQuestionOwnershipTag};
  return EditField(request, kIds, 2, nullptr);
}

EFI_STATUS EFIAPI HandleFeatureByte(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionFeatureByte};
  return EditField(request, kIds, 1, CheckFeatureByte);
}

EFI_STATUS EFIAPI HandleBuildId(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionBuildId};
  return EditField(request, kIds, 1, nullptr);
}

EFI_STATUS EFIAPI HandleMachineUniqueData(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionSerialNumber, kQuestionSkuNumber, kQuestionProductFamily,
                                             kQuestionSystemBoardCtNumber, kQuestionProductName};
  // The count must match the list above: CheckRequest would refuse an ID beyond it.
  return EditField(request, kIds, 5, nullptr);
}

}  // namespace zk::setup
