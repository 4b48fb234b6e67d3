/*
 * Turns trace events into text on a stream while a machine runs. Show sorts the events: in compact
 * mode progress dialogs go to ShowProgress and answers become a short line, while console, boot,
 * reset and other dialog events are printed and the rest dropped. ShowProgress leaves a bar line
 * open between calls and remembers its heading, file and width, so Finish must run before other
 * output and once at the end. Off a terminal, the last bar is otherwise never written.
 */
#include "emulator/cli/LiveScreen.h"

#include <algorithm>

namespace zkemu {
namespace {

constexpr size_t kBarCells = 30;

std::string Field(const TraceEvent& e, const char* name) {
  const auto it = e.fields.find(name);
  return it == e.fields.end() ? std::string() : it->second;
}

// The line'th line (from 0) of a newline-joined list.
std::string LineOf(const std::string& lines, size_t line) {
  size_t start = 0;
  for (size_t i = 0; i < line; ++i) {
    start = lines.find('\n', start);
    if (start == std::string::npos) {
      return {};
    }
    ++start;
  }
  // On the last line find returns npos, and substr cuts the huge count down to what is left.
  return lines.substr(start, lines.find('\n', start) - start);
}

// The quoted file name of the progress action line ("Downloading "a/b.img" (42%)").
std::string QuotedName(const std::string& action) {
  const size_t open = action.find('"');
  const size_t close = open == std::string::npos ? open : action.find('"', open + 1);
  return close == std::string::npos ? std::string() : action.substr(open + 1, close - open - 1);
}

}  // namespace

void LiveScreen::Finish() {
  if (barOpen_) {
    out_ << (terminal_ ? "" : barLine_) << "\n";
    barOpen_ = false;
  }
  out_.flush();
}

void LiveScreen::Show(const TraceEvent& e) {
  if (compact_ && e.kind == TraceKind::Dialog && Field(e, "operation") == "ShowProgress") {
    ShowProgress(e);
    return;
  }
  if (compact_ && e.kind == TraceKind::Call && (e.source == "dialog" || e.source == "confirmation-prompt") &&
      !Field(e, "answer").empty() && Field(e, "operation") != "ShowProgress") {
    Finish();
    out_ << "  answered: " << Field(e, "answer") << "\n";
    out_.flush();
    return;
  }
  if (e.kind != TraceKind::Console && e.kind != TraceKind::Boot && e.kind != TraceKind::Reset &&
      e.kind != TraceKind::Dialog) {
    return;
  }
  Finish();
  if (e.kind == TraceKind::Console) {
    if (e.fields.count("clear") != 0) {
      out_ << "\n---- screen cleared ----\n";
    } else if (auto it = e.fields.find("text"); it != e.fields.end()) {
      out_ << MaskUrlCredentials(it->second);
    }
  } else if (e.kind == TraceKind::Boot || e.kind == TraceKind::Reset) {
    out_ << "[" << e.summary << "]\n";
  } else {
    out_ << "\n" << e.summary << "\n";  // the display services' framed boxes
  }
  out_.flush();
}

void LiveScreen::ShowProgress(const TraceEvent& e) {
  const std::string lines = Field(e, "lines");
  const std::string heading = Field(e, "title") + ": " + LineOf(lines, 0);
  const std::string action = LineOf(lines, 2);
  const std::string file = QuotedName(action);
  if (!barOpen_ || heading != barHeading_) {
    Finish();
    out_ << "\n" << heading << "\n";
    barHeading_ = heading;
    barFile_ = file;
    // A new line has nothing to blot out, so the remembered width starts again at 0.
    barWidth_ = 0;
  } else if (file != barFile_) {
    out_ << (terminal_ ? "" : barLine_) << "\n";
    barFile_ = file;
    barWidth_ = 0;
  }
  unsigned percent = 0;
  try {
    percent = std::min(100u, static_cast<unsigned>(std::stoul(Field(e, "percent"))));
  } catch (const std::exception&) {
  }
  // Rounds down: 42 percent gives 42 * 30 / 100 = 12 cells, and only 100 percent fills all 30.
  const size_t filled = percent * kBarCells / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '.') + "] " + action;
  // Taken before the padding, so that the next call compares against visible text. After lines of
  // 50 and 40 characters, the second padded by 10, a third of 45 needs no padding.
  const size_t width = line.size();
  // Spaces over what a longer line before left on the terminal.
  if (line.size() < barWidth_) {
    line.append(barWidth_ - line.size(), ' ');
  }
  barWidth_ = width;
  barOpen_ = true;
  if (!terminal_) {
    barLine_ = "  " + line.substr(0, width);
    return;
  }
  out_ << "\r  " << line;
  out_.flush();
}

}  // namespace zkemu
