// The text console: ConOut (and StdErr) with a character grid, modes, attribute and cursor, and
// ConIn with the scenario's scripted keystrokes and a WaitForKey event.
//
// ConOut settings (scenario key console:):
//   modes: [{columns: 80, rows: 25}, {columns: 100, rows: 31}]   mode 0 first (the default)
//   mode: 0                                                       mode at the start of a boot
// ConIn settings (scenario key input:):
//   keys:                   typed in order; each is available from its at-ms on (virtual time)
//     - {text: "yes"}       one keystroke per character
//     - {password: "..."}   the same, for a secret: the trace shows the keys as hidden
//     - {key: enter}        enter, esc, tab, backspace, space, up, down, left, right, home, end,
//                           insert, delete, page-up, page-down, f1 ... f12
//     - {scan: 0x17, char: 0, at-ms: 1500}
// Keys the drivers did not read stay queued for the next boot, as a user's typing would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/SimpleText.h"

namespace zkemu {

class ConsoleOutService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x54554F4E4F434B5AULL;

  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  // The grid as text lines, trailing blanks removed (UTF-8).
  std::vector<std::string> ScreenLines() const;
  size_t Columns() const { return modes_[static_cast<size_t>(mode_.Mode)].columns; }
  size_t Rows() const { return modes_[static_cast<size_t>(mode_.Mode)].rows; }
  const EFI_SIMPLE_TEXT_OUTPUT_MODE& Mode() const { return mode_; }

  EFI_STATUS Reset();
  EFI_STATUS OutputString(const CHAR16* text);
  EFI_STATUS TestString(const CHAR16* text);
  EFI_STATUS QueryMode(UINTN mode, UINTN* columns, UINTN* rows);
  EFI_STATUS SetMode(UINTN mode);
  EFI_STATUS SetAttribute(UINTN attribute);
  EFI_STATUS ClearScreen();
  EFI_STATUS SetCursorPosition(UINTN column, UINTN row);
  EFI_STATUS EnableCursor(bool visible);

 private:
  struct TextMode {
    uint32_t columns;
    uint32_t rows;
  };
  bool CheckTpl(const char* service);
  void Record(const std::string& summary, std::map<std::string, std::string> fields = {});
  void Blank();
  void NewLine();

  Machine* machine_ = nullptr;
  InterfaceBlock<ConsoleOutService, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL> block_{};
  EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::vector<TextMode> modes_ = {{80, 25}, {100, 31}};
  uint32_t startMode_ = 0;
  std::vector<std::u16string> grid_;
};

class ConsoleInService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x4E494E4F434B5AULL;

  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;

  size_t PendingKeys() const { return keys_.size(); }
  // Types a key after those queued (zkemu setup --keys).
  void QueueKey(const EFI_INPUT_KEY& key) { keys_.push_back({key, 0}); }
  // Where keys come from once the queue is empty: a person at the terminal. The source waits
  // for a key; false when there will be none.
  void SetKeySource(std::function<bool(EFI_INPUT_KEY*)> source) { source_ = std::move(source); }
  // The key of a name as scenarios write it ("enter", "f10", "up"...).
  static std::optional<EFI_INPUT_KEY> NamedKey(const std::string& name);
  EFI_STATUS Reset();
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY* key);
  void CheckWaitForKey();  // Notification function of WaitForKey.

 private:
  struct ScriptedKey {
    EFI_INPUT_KEY key;
    uint64_t atUs;
    bool hidden = false;
  };
  bool KeyReady() const;

  Machine* machine_ = nullptr;
  InterfaceBlock<ConsoleInService, EFI_SIMPLE_TEXT_INPUT_PROTOCOL> block_{};
  std::deque<ScriptedKey> keys_;
  std::function<bool(EFI_INPUT_KEY*)> source_;
};

// UCS-2 text to UTF-8 with control characters shown as escapes (\r, \n, \x1B...), for the trace.
std::string PrintableText(const std::u16string& text);

}  // namespace zkemu
