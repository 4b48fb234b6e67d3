// zkemu setup SCENARIO [--keys KEYS] [--lang PLATFORMLANG]
//
// Boots the scenario and enters the setup utility after End-of-DXE, as the boot manager does
// when the user asks for it: the form browser shows the registered form sets and takes keys
// from the scenario's input, then from --keys, then (on a terminal) from the keyboard. A save
// (F10) routes the changed varstores through the drivers' Config Access and resets; the
// scenario's next boot enters setup again with the keys that are left. The report shows, boot
// by boot, what setup did, the dialogs shown, the last page and every variable written, decoded
// by field where its layout is known.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "emulator/browser/FormBrowser.h"
#include "emulator/cli/Command.h"
#include "emulator/cli/PlatformLang.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/StatusText.h"
#include "emulator/platform/Console.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "emulator/vars/VariableDecoder.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu setup SCENARIO [--keys KEYS] [--lang PLATFORMLANG]";

// "right down enter 'text' f10 enter": named keys, quoted text, or single characters.
bool ParseKeys(const std::string& script, std::vector<EFI_INPUT_KEY>* keys, std::string* error) {
  // Blanks and commas both end a token, even between quotes, so quoted text must contain neither.
  // On failure the keys parsed so far stay in the vector, and the caller gives up without using
  // them.
  std::istringstream words(script);
  std::string word;
  while (words >> word) {
    // Running up to and including word.size() allows for a trailing comma: "up," gives "up", then
    // an empty token at position 3 that is skipped, and start becomes 4, which ends the loop.
    for (size_t start = 0; start <= word.size();) {
      size_t comma = word.find(',', start);
      std::string token = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? word.size() + 1 : comma + 1;
      if (token.empty()) {
        continue;
      }
      // Names are tried before characters, so up is the arrow key while 'up' types u and p. A lone
      // quote mark is too short for the quoted form and is typed as itself.
      if (auto key = ConsoleInService::NamedKey(token)) {
        keys->push_back(*key);
      } else if (token.size() >= 2 && (token.front() == '\'' || token.front() == '"') && token.back() == token.front()) {
        // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would
        // widen to 0xFFE9.
        for (char c : token.substr(1, token.size() - 2)) {
          keys->push_back({SCAN_NULL, static_cast<CHAR16>(static_cast<unsigned char>(c))});
        }
      } else if (token.size() == 1 && token[0] > ' ' && token[0] < 0x7F) {
        keys->push_back({SCAN_NULL, static_cast<CHAR16>(token[0])});
      } else {
        *error = "unknown key '" + token + "' in --keys (up, down, left, right, enter, esc, f9, f10, 'text', a character)";
        return false;
      }
    }
  }
  return true;
}

// Keys typed on the terminal, in raw mode for the session.
class TerminalKeys {
 public:
  TerminalKeys() {
    // When the settings cannot be read or changed, active_ stays false and the destructor leaves
    // the terminal alone.
    if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      // Without ICANON a key arrives at once instead of after Enter, and without ECHO it does not
      // disturb the drawn page. Signal keys such as Ctrl-C keep their effect because ISIG is
      // untouched.
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      // A minimum of one byte and no timer make read wait until a key comes.
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~TerminalKeys() {
    if (active_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  bool Read(EFI_INPUT_KEY* key) {
    unsigned char c = 0;
    // End of input or a read error gives false, meaning no key.
    if (read(STDIN_FILENO, &c, 1) != 1) {
      return false;
    }
    *key = {SCAN_NULL, static_cast<CHAR16>(c == '\n' ? CHAR_CARRIAGE_RETURN : c == 0x7F ? CHAR_BACKSPACE : c)};
    if (c != 0x1B) {
      return true;
    }
    // An escape sequence, or Escape alone when nothing follows at once.
    termios quick = saved_;
    quick.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // VTIME counts tenths of a second, so with VMIN 0 a read gives up after 0.1 s. That pause is
    // what tells the Escape key from the start of a sequence.
    quick.c_cc[VMIN] = 0;
    quick.c_cc[VTIME] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &quick);
    std::string sequence;
    // F10 arrives as "[21~" after the escape byte and ends at the tilde. The end test waits for
    // two characters because the O that opens "OP" is itself a letter.
    while (read(STDIN_FILENO, &c, 1) == 1 && sequence.size() < 6) {
      sequence += static_cast<char>(c);
      if (sequence.size() >= 2 && (std::isalpha(c) || c == '~')) {
        break;
      }
    }
    // Waiting reads must be back before the return; with the timer still set, the next call would
    // report no key after 0.1 s.
    termios raw = quick;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    static const std::pair<const char*, const char*> kSequences[] = {
        {"[A", "up"}, {"[B", "down"}, {"[C", "right"}, {"[D", "left"}, {"[20~", "f9"}, {"[21~", "f10"}, {"OP", "f1"}};
    *key = {SCAN_ESC, 0};
    // The key is already Escape here, so a sequence missing from the table also counts as Escape.
    // Names in the table must be known to NamedKey, since its result is dereferenced untested.
    for (const auto& [text, name] : kSequences) {
      if (sequence == text) {
        *key = *ConsoleInService::NamedKey(name);
      }
    }
    return true;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

void Indent(std::ostream& out, const std::string& text, const std::string& indent) {
  // A final newline in the text adds no empty line, and a last line without one still gets it.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    out << indent << line << "\n";
  }
}

// Returns 2 when the run cannot start (arguments, scenario or missing services), 1 when a boot
// recorded a fault and 0 otherwise.
int RunSetupCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::optional<std::string> file, keys, lang;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before the branches below, which step i onto the value without looking. A repeated
    // option replaces the earlier value, whereas a second scenario name is an error.
    if ((a == "--keys" || a == "--lang") && i + 1 >= args.size()) {
      io.err << "zkemu setup: " << a << " needs a value (zkemu help setup)\n";
      return 2;
    }
    if (a == "--keys") {
      keys = args[++i];
    } else if (a == "--lang") {
      lang = args[++i];
    } else if (!file && !a.empty() && a[0] != '-') {
      file = a;
    } else {
      io.err << "zkemu setup: unexpected " << a << " (zkemu help setup)\n";
      return 2;
    }
  }
  if (!file) {
    io.err << "zkemu setup: no scenario given (zkemu help setup)\n";
    return 2;
  }
  std::vector<EFI_INPUT_KEY> typed;
  std::string error;
  if (keys && !ParseKeys(*keys, &typed, &error)) {
    io.err << "zkemu setup: " << error << "\n";
    return 2;
  }
  Scenario scenario;
  try {
    scenario = LoadScenarioFile(*file);
  } catch (const ScenarioError& e) {
    io.err << e.what() << "\n";
    return 2;
  }
  // A scenario that does not list the form browser gets it with an empty configuration; one that
  // does keeps its own settings. This has to come before the scenario is moved into the machine.
  if (scenario.services.count("form-browser") == 0) {
    scenario.services["form-browser"] = YAML::Node(YAML::NodeType::Map);
  }
  ScenarioMachine run(std::move(scenario));
  if (lang) {
    SetPlatformLang(run.machine(), *lang);
  }
  auto* console = run.Get<ConsoleInService>("console-in");
  auto* browser = run.Get<FormBrowserService>("form-browser");
  if (console == nullptr || browser == nullptr) {
    io.err << "zkemu setup: the scenario's machine has no console input or no form browser\n";
    return 2;
  }
  for (const EFI_INPUT_KEY& key : typed) {
    console->QueueKey(key);
  }
  std::unique_ptr<TerminalKeys> terminal;
  // Giving --keys, even with an empty value, turns the keyboard off, so a scripted run does not
  // wait for typing. Output must be a terminal too, as the pages are drawn there.
  if (!keys && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    terminal = std::make_unique<TerminalKeys>();
    // The callback holds a reference to the local terminal pointer, so it must be removed before
    // that pointer is cleared.
    console->SetKeySource([&terminal](EFI_INPUT_KEY* key) { return terminal->Read(key); });
    run.machine().trace().SetObserver([&io](const TraceEvent& e) {
      if (e.kind == TraceKind::Browser && e.fields.count("screen") != 0) {
        // The escape codes clear the screen and move the cursor home, so a new page replaces the
        // old one; dialogs are printed after what is already there.
        io.out << "\x1b[2J\x1b[H" << e.summary << "\n" << std::flush;
      } else if (e.kind == TraceKind::Dialog) {
        io.out << e.summary << std::flush;
      }
    });
  }
  BootPlan plan;
  plan.bootManager = [browser] { browser->RunSetup(); };
  const std::vector<BootRecord>& boots = run.RunAll(plan);
  // The order counts: observer and key source are detached first, then the reset restores the
  // terminal's settings, so the report below prints on a normal terminal.
  run.machine().trace().SetObserver(nullptr);
  console->SetKeySource(nullptr);
  terminal.reset();

  io.out << "zkemu setup: " << run.scenario().name << "\n";
  bool faults = false;
  for (const BootRecord& record : boots) {
    const BootOutcome& o = record.outcome;
    std::vector<std::string> frame, routes, dialogs;
    bool entered = false;
    // The trace covers the whole run, so it is walked once for each boot and filtered by boot
    // number.
    for (const TraceEvent& e : run.machine().trace().Events()) {
      if (e.boot == o.boot && e.kind == TraceKind::Dialog) {
        dialogs.push_back(e.summary);
      }
      if (e.boot != o.boot || e.kind != TraceKind::Browser) {
        continue;
      }
      if (e.fields.count("screen") != 0) {
        // Replaced at every screen event, which leaves the boot's last page.
        frame = {e.summary};
      } else if (e.fields.count("varstore") != 0 && e.summary.rfind("RouteConfig", 0) == 0) {
        // Drops the 11 letters of RouteConfig and one separator: "RouteConfig Setup" becomes
        // "Setup". The summary must have at least 12 characters, or substr throws.
        routes.push_back(e.summary.substr(12));
      }
      entered = entered || e.summary.rfind("setup entered", 0) == 0;
    }
    io.out << "boot " << o.boot << ": " << (entered ? "setup entered" : "setup not entered");
    for (const std::string& r : routes) {
      io.out << "; routed " << r;
    }
    if (o.Reset()) {
      io.out << "; ended in a reset (" << ResetTypeName(*o.resetType) << ")";
    }
    io.out << "\n";
    if (!dialogs.empty()) {
      io.out << "  dialogs:\n";
      for (const std::string& d : dialogs) {
        Indent(io.out, d, "    ");
      }
    }
    if (!frame.empty()) {
      io.out << "  page:\n";
      Indent(io.out, frame.front(), "    ");
    }
    std::vector<StoredVariable> written;
    // Deleted variables are left out; the others are shown with their value after the change.
    for (const VariableChange& change : record.variableChanges) {
      if (change.kind != VariableChange::Kind::Deleted) {
        written.push_back(change.after);
      }
    }
    if (!written.empty()) {
      io.out << "  variables written:\n";
      Indent(io.out, RenderVariables(DecodeVariables(written)), "    ");
    }
    // A fault in one boot sets the exit status for the whole run, but the remaining boots are
    // still reported.
    for (const std::string& f : o.faults) {
      io.out << "  fault: " << f << "\n";
      faults = true;
    }
  }
  return faults ? 1 : 0;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("setup", "enter the setup utility of a scenario's machine and drive its form browser", kUsage,
                       RunSetupCommand,
                       "Boots the scenario and enters setup after End-of-DXE. Keys: the scenario's input:, then\n"
                       "--keys (named keys up, down, left, right, enter, esc, f9, f10, tab, backspace; 'text'\n"
                       "in quotes; single characters), then the terminal's keyboard when there is one.\n"
                       "Left/right change the form set, Enter opens or changes the selected line, Esc goes\n"
                       "back (and leaves setup without saving), F9 loads the defaults, F10 saves and resets.\n"
                       "The report shows each boot's dialogs, its last page and the variables written, decoded\n"
                       "by field.\n"
                       "--lang sets PlatformLang.");

}  // namespace zkemu
