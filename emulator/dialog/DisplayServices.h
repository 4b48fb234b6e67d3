// Stand-ins of the firmware's display services: the dialog service, the confirmation prompt and
// the display claim, plus the status texts of the download service.
//
// Every call is recorded twice: once as the screen the user would see (kind "dialog", the
// framed box as the summary, so zkemu shows it on the terminal), once as the call with its
// decoded arguments and result (kind "call", source = the service's name).
//
// The user's answers come from the keys pending on ConIn (typed in the scenario's input:), and
// when none is pending, from the service's scripted answers, consumed one per call:
//
//   services:
//     dialog:                       DialogServiceProtocol (slots 0, 4, 9, 15)
//       answers:
//         - {button: 1}             choose the button at position 1 (0 is the first)
//         - {caption: "Cancel"}     choose the button with that caption
//         - default                 Enter on the preselected button
//         - escape                  EFI_ABORTED
//         - timeout                 let the countdown run out (EFI_TIMEOUT)
//         - {value: 0x55}           EFI_SUCCESS with a value that is no button's
//         - {status: 0x8000000000000007}   fail with that status
//         - {text: "abc"}           the text entered into an EditString box
//         - {after-s: 12, button: 0}       the user answers after 12 s (virtual time)
//       when-empty: default         default, escape or timeout, once the answers run out
//     confirmation-prompt:          ConfirmationPromptProtocol (slots 0, 1)
//       answers:
//         - code                    type the code shown
//         - {digits: "1234"}        type these digits
//         - escape
//       when-empty: escape          code or escape
//       seed: 7                     seed of the generated codes
//     display-claim: {}             DisplayClaimProtocol
//     download-status: {}           RecoveryDownloadProtocol answering only GetStatusText
//
// Keys on ConIn answer the dialogs as on a real console: Enter takes the preselected button,
// Escape cancels, left/right/tab move, the digits 1 to 9 take that button, and the code prompt
// reads digits up to Enter.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"

namespace zkemu {

// One scripted answer.
struct DialogAnswer {
  enum class Kind { Default, Escape, Timeout, Button, Caption, Value, Status, Text, Code, Digits };
  Kind kind = Kind::Default;
  uint64_t number = 0;  // Button position, value or status.
  std::string text;     // Caption, entered text or digits.
  uint64_t afterUs = 0;
};

// The framed box as the user sees it; lines may hold \r\n. selected < 0 marks no button.
struct DialogView {
  std::string title;
  std::vector<std::string> lines;
  std::vector<std::string> buttons;
  int preselected = -1;
  std::optional<uint32_t> countdown;  // Seconds shown.
  std::optional<uint32_t> percent;    // Progress bar.
  std::string prompt;                 // Code prompt line, with the code shown.
};
std::string RenderDialog(const DialogView& view);

class DialogService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  EFI_STATUS ShowProgress(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                          DialogProgressRecord** progress);
  EFI_STATUS EditString(const CHAR16* title, DialogLineRecord** lines, UINTN maxLength, CHAR16** text, UINTN* length);
  EFI_STATUS ShowChoice(const CHAR16* title, UINTN reserved, DialogLineRecord** lines, DialogButtonRecord** buttons,
                        UINT64 arg4, UINT8 arg5, UINT8 arg6, UINT16 defaultButton, UINT64* selected, UINT8 arg9,
                        UINT8 arg10);
  EFI_STATUS ShowMessage(const CHAR16* title, UINTN reserved, DialogLineRecord** lines, DialogButtonRecord** buttons,
                         UINT64 arg4, UINT8 arg5, UINT8 arg6, UINT16 defaultButton, UINT64* selected,
                         UINT8 countdownShown, UINT16 countdownSeconds, UINT8 timeoutFlag);

 private:
  struct Buttons {
    std::vector<std::string> captions;
    std::vector<uint64_t> values;
  };
  // waits: the box waits for the user (everything but the progress screen).
  bool CheckCall(const char* operation, bool waits = true);
  bool ReadLines(const char* operation, DialogLineRecord** lines, std::vector<std::string>& out);
  bool ReadButtons(const char* operation, DialogButtonRecord** buttons, Buttons& out);
  // The user's answer to a box with these buttons: an index into them, or a status.
  struct Choice {
    EFI_STATUS status = EFI_SUCCESS;
    std::optional<size_t> button;
    std::optional<uint64_t> rawValue;
    std::string how;
  };
  Choice Answer(const Buttons& buttons, size_t preselected, bool countdown, uint32_t seconds);
  void Show(const DialogView& view, const std::string& operation);
  void Call(const std::string& operation, std::map<std::string, std::string> fields, EFI_STATUS status);

  InterfaceBlock<DialogService, DialogServiceProtocol> block_{};
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<DialogAnswer> script_;
  std::deque<DialogAnswer> answers_;
  DialogAnswer::Kind whenEmpty_ = DialogAnswer::Kind::Default;
};

class ConfirmationPromptService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  EFI_STATUS WaitForKey(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount, const EFI_INPUT_KEY* keys,
                        UINTN keyCount, UINT8 arg5, UINT64 arg6, VOID* output, UINT8 arg8);
  EFI_STATUS PromptForCode(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount, const CHAR16* prompt,
                           UINT64 digits, UINT8 arg5, UINT32 arg6, UINT64 context, UINT8 flag, UINT8 arg9);

 private:
  InterfaceBlock<ConfirmationPromptService, ConfirmationPromptProtocol> block_{};
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::vector<DialogAnswer> script_;
  std::deque<DialogAnswer> answers_;
  DialogAnswer::Kind whenEmpty_ = DialogAnswer::Kind::Escape;
  uint64_t seed_ = 1;
  std::mt19937_64 random_;
};

class DisplayClaimService : public Service {
 public:
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;
  EFI_STATUS Claim(const EFI_GUID* owner);
  EFI_STATUS Release(const EFI_GUID* owner);

 private:
  InterfaceBlock<DisplayClaimService, DisplayClaimProtocol> block_{};
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::optional<EFI_GUID> owner_;
};

// The download service's text for a status of its own family (0xC00000000001xxxx).
std::u16string DownloadStatusText(EFI_STATUS status);
// GetStatusText as the download service answers it: a new driver-pool string of the machine
// bound with BindDownloadStatusText (a download service binds it when it installs).
EFI_STATUS EFIAPI DownloadGetStatusText(EFI_STATUS status, CHAR16** text);
void BindDownloadStatusText(Machine* machine);

// A download service that answers only GetStatusText, for machines whose network is not
// emulated; the other slots report a fault.
class DownloadStatusService : public Service {
 public:
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

 private:
  InterfaceBlock<DownloadStatusService, RecoveryDownloadProtocol> block_{};
  EFI_HANDLE handle_ = nullptr;
};

std::string Join(const std::vector<std::string>& items, const char* separator);

// A box that waits for the user reads keys with WaitForEvent and counts down on a timer, as
// firmware display services do: WaitForEvent is allowed only at TPL_APPLICATION, and a
// TPL_CALLBACK timer would never fire under a caller at TPL_CALLBACK. False, with a fault
// naming the operation, above TPL_APPLICATION.
bool RequireWaitLevel(Machine& machine, const std::string& operation);

// A service's answers: list. scalars are the words it takes, keys the mapping keys besides
// after-s.
std::vector<DialogAnswer> ReadAnswers(const YAML::Node& list, std::initializer_list<const char*> scalars,
                                      std::initializer_list<const char*> keys);
// The next scripted answer, or one of kind whenEmpty once they have run out.
DialogAnswer TakeAnswer(std::deque<DialogAnswer>& answers, DialogAnswer::Kind whenEmpty);

// What the keys pending on ConIn typed into an entry box: Enter or Escape ends it, Backspace
// erases the last character, any other character is kept when accept takes it.
struct TypedEntry {
  bool ended = false;    // By Enter or Escape.
  bool escaped = false;  // By Escape.
  bool anyKey = false;
};
template <typename Text, typename Accept>
TypedEntry ReadTypedEntry(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in, Text& entered, Accept accept) {
  TypedEntry entry;
  EFI_INPUT_KEY key;
  while (!entry.ended && in != nullptr && !EFI_ERROR(in->ReadKeyStroke(in, &key))) {
    entry.anyKey = true;
    if (key.ScanCode == SCAN_ESC) {
      entry.ended = true;
      entry.escaped = true;
    } else if (key.UnicodeChar == u'\r') {
      entry.ended = true;
    } else if (key.UnicodeChar == u'\b') {
      if (!entered.empty())
        entered.pop_back();
    } else if (accept(key.UnicodeChar)) {
      entered += static_cast<typename Text::value_type>(key.UnicodeChar);
    }
  }
  return entry;
}

}  // namespace zkemu
