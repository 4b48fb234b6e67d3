// What zkemu shows while the machine runs: the console as the drivers write it (a rule at each
// clear screen), the boot and reset lines, and the display services' framed boxes. A run that
// downloads many files can have the progress boxes drawn compactly: one bar line a file,
// updated in place on a terminal (elsewhere only its last state is written), and the answer
// given to each box beneath it.
#pragma once

#include <ostream>
#include <string>

#include "emulator/core/Trace.h"

namespace zkemu {

class LiveScreen {
 public:
  LiveScreen(std::ostream& out, bool compact, bool terminal = false)
      : out_(out), compact_(compact), terminal_(terminal) {}
  void Show(const TraceEvent& event);
  // Ends a bar line still open, before anything else is printed.
  void Finish();

 private:
  void ShowProgress(const TraceEvent& event);

  std::ostream& out_;
  bool compact_;
  bool terminal_;
  bool barOpen_ = false;
  std::string barLine_;  // the bar's last state, not yet written (not a terminal)
  std::string barHeading_;
  std::string barFile_;
  size_t barWidth_ = 0;
};

}  // namespace zkemu
