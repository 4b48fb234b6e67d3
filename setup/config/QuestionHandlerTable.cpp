#include "setup/config/QuestionHandlers.h"

namespace zk::setup {

// No handler of this driver is registered yet: every question goes to the other drivers'
// handlers alone.
Span<const QuestionHandlerRow> DriverQuestionHandlers() { return {}; }

}  // namespace zk::setup
