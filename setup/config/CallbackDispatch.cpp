/*
 * Connects browser callbacks to the firmware's callback dispatcher. Registration hands over this
 * driver's rows and then remembers only that it is done, while dispatch keeps the located protocol
 * in gDispatch for later calls. Dispatch pulls one handler at a time from the protocol and runs it
 * before asking for the next.
 */
#include "setup/config/CallbackDispatch.h"

#include "platform/lib/Globals.h"
#include "setup/config/QuestionHandlers.h"

namespace zk::setup {
namespace {

bool gHandlersRegistered = false;
CallbackDispatchProtocol* gDispatch = nullptr;

CallbackDispatchProtocol* LocateDispatch(EFI_STATUS* status) {
  void* found = nullptr;
  *status = gBS->LocateProtocol(&gCallbackDispatchProtocolGuid, nullptr, &found);
  return EFI_ERROR(*status) ? nullptr : static_cast<CallbackDispatchProtocol*>(found);
}

}  // namespace

void RegisterQuestionHandlers() {
  if (gHandlersRegistered) {
    return;
  }
  EFI_STATUS status = EFI_SUCCESS;
  CallbackDispatchProtocol* dispatch = LocateDispatch(&status);
  if (dispatch == nullptr) {
    return;  // tried again at the next callback
  }
  // Set only after a dispatcher was found, so earlier calls leave the door open for another try.
  gHandlersRegistered = true;
  for (const QuestionHandlerRow& row : DriverQuestionHandlers()) {
    dispatch->RegisterHandler(row.questionId, row.handler);
  }
}

EFI_STATUS DispatchCallback(CallbackRequest* request) {
  if (gDispatch == nullptr) {
    EFI_STATUS located = EFI_SUCCESS;
    gDispatch = LocateDispatch(&located);
    if (gDispatch == nullptr) {
      return located;
    }
  }
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN run = 0; run < kMaxHandlersPerQuestion; ++run) {
    QuestionHandler handler = nullptr;
    const EFI_STATUS next = gDispatch->NextHandler(request->QuestionId, &handler);
    // EFI_VOLUME_FULL delivers a handler and says more follow; EFI_SUCCESS delivers the last.
    // Three handlers answer FULL, FULL, SUCCESS, and the third one's result is returned.
    if (next != EFI_SUCCESS && next != EFI_VOLUME_FULL) {
      break;
    }
    if (handler != nullptr) {
      result = handler(request);
    }
    if (next != EFI_VOLUME_FULL) {
      break;
    }
  }
  return result;
}

}  // namespace zk::setup
