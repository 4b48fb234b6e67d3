// The firmware's setup callback dispatcher: question handlers of several drivers registered
// by question id, and the record each handler receives. No interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gCallbackDispatchProtocolGuid = {
    0xEE63CE96, 0xB809, 0x41D5, {0xAB, 0x97, 0xFC, 0x97, 0x8D, 0xA5, 0x26, 0xF0}};

// The Config Access Callback's arguments, packed.
struct EFI_PACKED CallbackRequest {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL* This;
  EFI_BROWSER_ACTION Action;
  EFI_QUESTION_ID QuestionId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE* Value;
  EFI_BROWSER_ACTION_REQUEST* ActionRequest;
};
static_assert(sizeof(CallbackRequest) == 35);
static_assert(EFI_OFFSET_OF(CallbackRequest, Action) == 8);
static_assert(EFI_OFFSET_OF(CallbackRequest, QuestionId) == 16);
static_assert(EFI_OFFSET_OF(CallbackRequest, Type) == 18);
static_assert(EFI_OFFSET_OF(CallbackRequest, Value) == 19);
static_assert(EFI_OFFSET_OF(CallbackRequest, ActionRequest) == 27);

typedef EFI_STATUS(EFIAPI* QuestionHandler)(CallbackRequest* Request);

// The result is ignored by this system.
typedef EFI_STATUS(EFIAPI* CALLBACK_REGISTER_HANDLER)(UINTN QuestionId, QuestionHandler Handler);
// Hands out the handlers of a question one by one: EFI_SUCCESS with the last one,
// EFI_VOLUME_FULL with one when more follow, any other error with none.
typedef EFI_STATUS(EFIAPI* CALLBACK_NEXT_HANDLER)(UINT16 QuestionId, QuestionHandler* Handler);

struct CallbackDispatchProtocol {
  CALLBACK_REGISTER_HANDLER RegisterHandler;
  ZK_RESERVED_SLOT Reserved1;
  CALLBACK_NEXT_HANDLER NextHandler;
};
ZK_VENDOR_SLOT(CallbackDispatchProtocol, RegisterHandler, 0);
ZK_VENDOR_SLOT(CallbackDispatchProtocol, NextHandler, 2);
