// This driver's question handlers, registered with the firmware's callback dispatcher at the
// first Callback, in the order of this table.
#pragma once

#include "platform/lib/Core.h"
#include "platform/vendor/CallbackDispatchProtocol.h"

namespace zk::setup {

struct QuestionHandlerRow {
  EFI_QUESTION_ID questionId;
  QuestionHandler handler;
};

// The rows in registration order (one definition, beside the handlers).
Span<const QuestionHandlerRow> DriverQuestionHandlers();

}  // namespace zk::setup
