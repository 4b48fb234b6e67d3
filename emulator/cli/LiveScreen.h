// What zkemu shows while the machine runs: the console as the drivers write it (a rule at each
// clear screen), the boot and reset lines, and the display services' framed boxes. A run that
// downloads many files can have the progress boxes drawn as one bar line a file, updated in
// place, instead of a box a drawing.
#pragma once

#include <ostream>
#include <string>

#include "emulator/core/Trace.h"

namespace zkemu {

class LiveScreen {
 public:
  LiveScreen(std::ostream& out, bool progressBars) : out_(out), progressBars_(progressBars) {}
  void Show(const TraceEvent& event);
  // Ends a bar line still open, before anything else is printed.
  void Finish();

 private:
  void ShowProgress(const TraceEvent& event);

  std::ostream& out_;
  bool progressBars_;
  bool barOpen_ = false;
  std::string barHeading_;
  std::string barFile_;
  size_t barWidth_ = 0;
};

}  // namespace zkemu
