// The password prompt (PasswordPromptProtocol, slots 0 and 1): a framed box that reads a
// password without showing it, and a box of lines with buttons.
//
//   services:
//     password-prompt:
//       answers:
//         - {password: "..."}       typed, then Enter
//         - empty                   Enter with nothing typed (no text comes back)
//         - escape                  EFI_ABORTED
//         - {status: EFI_DEVICE_ERROR}
//       when-empty: escape          empty or escape, once the answers run out
//
// Keys pending on ConIn come first, as on a real console (a scenario types a password with
// {password: "..."} in input: keys, so that the trace shows the keys as hidden). What is typed
// is never recorded: the box shows one '*' a character, the call record only the length. Every
// entered password is handed to the machine's secret watch, so a driver that frees it unwiped,
// or stores it in a variable, is caught.
#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/dialog/DisplayServices.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/PasswordProtocols.h"

namespace zkemu {
namespace {

// Answers a driver's password and message boxes from pending console keys or scenario settings.
// Settings become a list of answers, and Install copies it into the queue that calls consume, then
// publishes a function table whose entries find the service through a global pointer. A password
// call checks its arguments, reads the keys, takes a scripted answer only if those keys did not
// finish the entry, draws the box and copies the text to driver pool memory. The line box shares
// the argument check but draws before it reads keys.
class PasswordPromptService;
// The protocol functions get no object pointer, so they find the service here. Until Install sets
// it they return EFI_NOT_READY.
PasswordPromptService* gPasswordPrompt = nullptr;

// One scripted outcome. Prompt reads password only for Kind::Password and status only for
// Kind::Status.
struct PromptAnswer {
  enum class Kind { Password, Empty, Escape, Status } kind = Kind::Escape;
  std::u16string password;
  EFI_STATUS status = EFI_SUCCESS;
};

// Copies the driver's strings into the view. Exactly count entries are read, so callers bound
// count first: 64 for lines, 8 for buttons.
std::vector<std::string> TextLines(const CHAR16* const* lines, UINTN count) {
  std::vector<std::string> out;
  for (UINTN i = 0; i < count; ++i) {
    out.push_back(Ucs2Text(lines[i]));
  }
  return out;
}

class PasswordPromptService : public Service {
 public:
  static constexpr const char* kName = "password-prompt";

  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"answers", "when-empty"}, kName);
    if (!s || s.IsNull()) {
      return;
    }
    if (s["answers"]) {
      RequireSequence(s["answers"], "answers");
      for (const YAML::Node& item : s["answers"]) {
        PromptAnswer answer;
        if (item.IsScalar()) {
          const std::string word = ReadString(item);
          if (word != "empty" && word != "escape") {
            FailAt(item, "an answer is empty, escape, {password: ...} or {status: ...}");
          }
          answer.kind = word == "empty" ? PromptAnswer::Kind::Empty : PromptAnswer::Kind::Escape;
        } else {
          CheckKeys(item, {"password", "status"}, "an answer");
          // password is looked at first, so an item with both keys becomes a password answer and
          // its status is not read.
          if (item["password"]) {
            const std::optional<std::u16string> text = Utf8ToUcs2(ReadString(item["password"]));
            // Utf8ToUcs2 gives no value for text it cannot convert. An empty password is refused
            // too, because entering nothing has its own word, empty.
            if (!text || text->empty()) {
              FailAt(item["password"], "a password is a non-empty text of UCS-2 characters");
            }
            answer.kind = PromptAnswer::Kind::Password;
            answer.password = *text;
          } else if (item["status"]) {
            answer.kind = PromptAnswer::Kind::Status;
            answer.status = ReadStatus(item["status"]);
          } else {
            FailAt(item, "an answer needs password or status");
          }
        }
        script_.push_back(answer);
      }
    }
    const std::string whenEmpty = StringOr(s, "when-empty", "escape");
    if (whenEmpty != "empty" && whenEmpty != "escape") {
      FailAt(s["when-empty"], "when-empty is empty or escape");
    }
    whenEmpty_ = whenEmpty == "empty" ? PromptAnswer::Kind::Empty : PromptAnswer::Kind::Escape;
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    // Prompt removes answers as it uses them. Copying leaves script_ intact, so each Install
    // starts again from the first answer.
    answers_.assign(script_.begin(), script_.end());
    block_.signature = kSignature;
    block_.owner = this;
    block_.table.PromptPassword = PromptEntry;
    block_.table.ShowLines = ShowLinesEntry;
    // Set before the protocol is published, so a driver that finds the table can call it at once.
    gPasswordPrompt = this;
    machine.NameGuid(gPasswordPromptProtocolGuid, "PasswordPromptProtocol");
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gPasswordPromptProtocolGuid, &block_.table);
  }

 private:
  static constexpr uint64_t kSignature = 0x54504D5057504B5AULL;  // "ZKPWPMPT"

  static EFI_STATUS EFIAPI PromptEntry(const CHAR16* title, UINTN lineCount, const CHAR16* const* lines, UINTN arg4,
                                       UINTN maxLength, UINT16* length, CHAR16** text) {
    return gPasswordPrompt == nullptr ? EFI_NOT_READY
                                      : gPasswordPrompt->Prompt(title, lineCount, lines, arg4, maxLength, length, text);
  }
  static EFI_STATUS EFIAPI ShowLinesEntry(const CHAR16* title, UINTN lineCount, const CHAR16* const* lines,
                                          UINTN buttonCount, const CHAR16* const* buttons, UINTN arg6, UINTN arg7) {
    return gPasswordPrompt == nullptr
               ? EFI_NOT_READY
               : gPasswordPrompt->ShowLines(title, lineCount, lines, buttonCount, buttons, arg6, arg7);
  }

  // Shared gate of both functions: on false the caller must return without reading title or lines.
  // Both callers turn false into EFI_INVALID_PARAMETER, even when the TPL was the reason.
  bool CheckCall(const char* operation, const CHAR16* title, UINTN lineCount, const CHAR16* const* lines) {
    if (machine_ == nullptr) {
      return false;
    }
    // A dialog waits for the user, which UEFI code must not do at a high TPL. TPL_CALLBACK (8)
    // still passes, TPL_NOTIFY (16) does not.
    if (machine_->CurrentTpl() > TPL_CALLBACK) {
      machine_->Fault(std::string(kName) + ": " + operation + " called at TPL " +
                      std::to_string(machine_->CurrentTpl()));
      return false;
    }
    // The count is bounded before any entry is read, so a stray value such as 65 stops here
    // instead of sending the loop through the array. The loop ends at the first null entry.
    bool linesOk = lines != nullptr && lineCount != 0 && lineCount <= 64;
    for (UINTN i = 0; linesOk && i < lineCount; ++i) {
      linesOk = lines[i] != nullptr;
    }
    if (title == nullptr || !linesOk) {
      machine_->Fault(std::string(kName) + ": " + operation + " without a title or with " +
                      std::to_string(lineCount) + " lines that are not all there");
      return false;
    }
    return true;
  }

  EFI_STATUS Prompt(const CHAR16* title, UINTN lineCount, const CHAR16* const* lines, UINTN arg4, UINTN maxLength,
                    UINT16* length, CHAR16** text) {
    if (!CheckCall("PromptPassword", title, lineCount, lines)) {
      return EFI_INVALID_PARAMETER;
    }
    if (length == nullptr || text == nullptr || maxLength == 0) {
      machine_->Fault(std::string(kName) + ": PromptPassword without a place for the entry or a maximum length");
      return EFI_INVALID_PARAMETER;
    }
    *length = 0;
    *text = nullptr;
    std::u16string entered;
    // The filter refuses control characters and anything past the limit: with maxLength 8 and
    // eight characters entered, the ninth gets false. It captures entered by reference to see the
    // current size.
    const TypedEntry typed = ReadTypedEntry(machine_->SystemTable()->ConIn, entered,
                                            [&](CHAR16 c) { return c >= 0x20 && entered.size() < maxLength; });
    EFI_STATUS status = typed.escaped ? EFI_ABORTED : EFI_SUCCESS;
    std::string how = typed.escaped ? "key Escape" : "keys";
    // A scripted answer is used up only here; a prompt finished by console keys leaves the queue
    // for the next one.
    if (!typed.ended) {
      PromptAnswer answer;
      answer.kind = whenEmpty_;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      switch (answer.kind) {
        case PromptAnswer::Kind::Password:
          // Replaces anything read from the console and keeps to the driver's limit: a
          // 12-character password with maxLength 8 enters its first 8.
          entered = answer.password.substr(0, maxLength);
          how = "typed";
          break;
        case PromptAnswer::Kind::Empty:
          how = "Enter";
          break;
        case PromptAnswer::Kind::Status:
          status = answer.status;
          how = "fails";
          break;
        case PromptAnswer::Kind::Escape:
          status = EFI_ABORTED;
          how = "Escape";
          break;
      }
    }
    // A failed prompt hands nothing on. clear() alone only resets the size, so the characters are
    // overwritten first; the box below then shows no stars.
    if (status != EFI_SUCCESS) {
      std::fill(entered.begin(), entered.end(), u'\0');
      entered.clear();
    }
    // Drawn after the input so that the stars match it: three characters give "Password: ***".
    DialogView view;
    view.title = Ucs2Text(title);
    view.lines = TextLines(lines, lineCount);
    view.prompt = "Password: " + std::string(entered.size(), '*');
    machine_->trace().Record(
        {.kind = TraceKind::Dialog,
         .source = kName,
         .summary = RenderDialog(view),
         .fields = {{"operation", "PromptPassword"}, {"title", view.title}, {"lines", Join(view.lines, "\n")}}});

    // An empty entry skips this block, so the driver gets EFI_SUCCESS with length 0 and null text.
    if (status == EFI_SUCCESS && !entered.empty()) {
      // The watch starts before the driver's copy exists, so that copy is never unwatched.
      machine_->WatchSecret(entered);
      // The driver owns this buffer and frees it. The extra element holds the terminator that
      // c_str() supplies: 5 characters take 12 bytes.
      auto* out = static_cast<CHAR16*>(machine_->AllocateDriverPool((entered.size() + 1) * sizeof(CHAR16)));
      if (out == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
        how += " (no pool for the entry)";
      } else {
        std::memcpy(out, entered.c_str(), (entered.size() + 1) * sizeof(CHAR16));
        *text = out;
        *length = static_cast<UINT16>(entered.size());
      }
    }
    const size_t enteredLength = entered.size();
    std::fill(entered.begin(), entered.end(), u'\0');
    // Recorded last so that the status includes a failed allocation. how names where the entry
    // came from, never its text.
    RecordCall(*machine_, kName, "PromptPassword",
               {{"title", view.title},
                {"lines", Join(view.lines, "\n")},
                {"max-length", std::to_string(maxLength)},
                {"arg4", std::to_string(arg4)},
                {"answer", how},
                {"entered-length", std::to_string(enteredLength)},
                {"status", StatusText(status)}},
               "\"" + view.title + "\" -> " + StatusText(status) + " (" + how + ", " + std::to_string(enteredLength) +
                   " characters)");
    return status;
  }

  EFI_STATUS ShowLines(const CHAR16* title, UINTN lineCount, const CHAR16* const* lines, UINTN buttonCount,
                       const CHAR16* const* buttons, UINTN arg6, UINTN arg7) {
    if (!CheckCall("ShowLines", title, lineCount, lines)) {
      return EFI_INVALID_PARAMETER;
    }
    if (buttonCount == 0 || buttons == nullptr || buttonCount > 8) {
      machine_->Fault(std::string(kName) + ": ShowLines with " + std::to_string(buttonCount) + " buttons");
      return EFI_INVALID_PARAMETER;
    }
    DialogView view;
    view.title = Ucs2Text(title);
    view.lines = TextLines(lines, lineCount);
    view.buttons = TextLines(buttons, buttonCount);
    // RenderDialog marks this index, so the first button is drawn between >[ and ]<.
    view.preselected = 0;
    machine_->trace().Record({.kind = TraceKind::Dialog,
                              .source = kName,
                              .summary = RenderDialog(view),
                              .fields = {{"operation", "ShowLines"},
                                         {"title", view.title},
                                         {"lines", Join(view.lines, "\n")},
                                         {"buttons", Join(view.buttons, "|")}}});
    // The box waits for Enter; keys typed on the console answer it.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = machine_->SystemTable()->ConIn;
    EFI_INPUT_KEY key;
    // The order of the tests matters: key is uninitialized until ReadKeyStroke succeeds. With no
    // key pending that call returns an error, which ends the loop, so an idle console does not
    // block the emulator.
    while (in != nullptr && !EFI_ERROR(in->ReadKeyStroke(in, &key)) && key.UnicodeChar != u'\r' &&
           key.ScanCode != SCAN_ESC) {
    }
    RecordCall(*machine_, kName, "ShowLines",
               {{"title", view.title},
                {"lines", Join(view.lines, "\n")},
                {"line-count", std::to_string(lineCount)},
                {"buttons", Join(view.buttons, "|")},
                {"args", std::to_string(arg6) + "," + std::to_string(arg7)}},
               "\"" + view.title + "\" (" + std::to_string(lineCount) + " lines)");
    return EFI_SUCCESS;
  }

  // The installed table lives inside the service, so the service must stay at its address while a
  // driver can still call it.
  InterfaceBlock<PasswordPromptService, PasswordPromptProtocol> block_{};
  Machine* machine_ = nullptr;
  std::vector<PromptAnswer> script_;
  std::deque<PromptAnswer> answers_;
  PromptAnswer::Kind whenEmpty_ = PromptAnswer::Kind::Escape;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("password-prompt", PasswordPromptService);

}  // namespace zkemu
