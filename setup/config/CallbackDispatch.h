// Hands a browser callback to the firmware's callback dispatcher, which runs the handlers that
// this and other drivers registered for the question.
#pragma once

#include "platform/vendor/CallbackDispatchProtocol.h"

namespace zk::setup {

// Handlers run for one question at most; a dispatcher that keeps answering EFI_VOLUME_FULL is
// not followed further.
inline constexpr UINTN kMaxHandlersPerQuestion = 64;

// Registers this driver's handlers with the dispatcher, once: until a call finds it installed.
void RegisterQuestionHandlers();

// Runs every handler of request->QuestionId in the dispatcher's order.
//   EFI_SUCCESS      no handler serves the question, or the last handler run succeeded
//   other            the last handler's result, or LocateProtocol's when there is no dispatcher
EFI_STATUS DispatchCallback(CallbackRequest* request);

}  // namespace zk::setup
