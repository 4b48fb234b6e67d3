#include "emulator/core/Trace.h"

namespace zkemu {

void Trace::Record(TraceEvent event) {
  event.sequence = events_.size();
  event.boot = boot_;
  event.timeUs = clock_ != nullptr ? *clock_ : 0;
  events_.push_back(std::move(event));
  if (observer_) {
    observer_(events_.back());
  }
}

std::vector<TraceEvent> Trace::OfKind(const std::string& kind) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events_) {
    if (e.kind == kind) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace zkemu
