/*
 * Emulates the firmware's dialog service: drivers call a protocol table, the call is checked and
 * drawn as a box, and an answer is found without a person present. A call enters through a free
 * trampoline, which forwards it to the object that Install last bound. The method checks the task
 * priority and arguments first, records the box, then looks for an answer in the pending console
 * keys and after them in the scripted queue, and finally records the call with its result. A call
 * refused by the checks records neither event. Configure fills the queue, which successive boxes
 * share and drain, and Install must run before a call can reach a machine. The free helpers at the
 * top also parse and hand out answers for services that accept other words and keys.
 */
#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/dialog/DisplayServices.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// The dialog service takes no interface argument: its trampolines find the installed object.
DialogService* gDialog = nullptr;

// Bounds the walk over a caller's NULL-ended array, so a list without its end cannot be read
// forever. The NULL counts towards the limit: 255 records and a NULL at index 255 pass, while 256
// records are a fault.
constexpr size_t kMaxRecords = 256;

// Used for button values in the trace: 85 becomes 0x55. The longest result, 0x and 16 digits with
// the terminator, takes 19 of the 24 bytes.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// The protocol table holds plain function pointers, so a member function cannot be stored there.
// EFIAPI fixes the calling convention that drivers use, and the signature has to match the table's
// slot. Before the first Install the pointer is null and the caller gets EFI_NOT_READY; afterwards
// it stays set, so the service object has to outlive any driver call.
EFI_STATUS EFIAPI ShowProgressEntry(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                    DialogProgressRecord** progress) {
  return gDialog == nullptr ? EFI_NOT_READY : gDialog->ShowProgress(title, reserved, lines, progress);
}
EFI_STATUS EFIAPI EditStringEntry(const CHAR16* title, DialogLineRecord** lines, UINTN maxLength, CHAR16** text,
                                  UINTN* length) {
  return gDialog == nullptr ? EFI_NOT_READY : gDialog->EditString(title, lines, maxLength, text, length);
}
EFI_STATUS EFIAPI ShowChoiceEntry(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                  DialogButtonRecord** buttons, UINT64 arg4, UINT8 arg5, UINT8 arg6,
                                  UINT16 defaultButton, UINT64* selected, UINT8 arg9, UINT8 arg10) {
  return gDialog == nullptr ? EFI_NOT_READY
                            : gDialog->ShowChoice(title, reserved, lines, buttons, arg4, arg5, arg6, defaultButton,
                                                  selected, arg9, arg10);
}
EFI_STATUS EFIAPI ShowMessageEntry(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                   DialogButtonRecord** buttons, UINT64 arg4, UINT8 arg5, UINT8 arg6,
                                   UINT16 defaultButton, UINT64* selected, UINT8 countdownShown,
                                   UINT16 countdownSeconds, UINT8 timeoutFlag) {
  return gDialog == nullptr ? EFI_NOT_READY
                            : gDialog->ShowMessage(title, reserved, lines, buttons, arg4, arg5, arg6, defaultButton,
                                                   selected, countdownShown, countdownSeconds, timeoutFlag);
}

}  // namespace

// The test is for equality, so a caller at TPL_CALLBACK is refused as well as one at a higher
// level. The caller has to stop on false, since the fault is already reported here.
bool RequireWaitLevel(Machine& machine, const std::string& operation) {
  const EFI_TPL tpl = machine.CurrentTpl();
  if (tpl == TPL_APPLICATION) {
    return true;
  }
  machine.Fault(operation + " called at TPL " + std::to_string(tpl) +
                ": it waits for keys and its countdown, which firmware does only at TPL_APPLICATION");
  return false;
}

// The separator goes before every item but the first: Yes and No with "|" give "Yes|No", and an
// empty list gives an empty string. Items are not escaped, so a separator inside an item looks
// like a boundary in the result.
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : separator) + items[i];
  }
  return out;
}

// Turns the scenario's list into answers in the same order. A plain word becomes a kind without
// data, and a mapping becomes a kind with its number or text and an optional delay. The two
// allowed lists let each service reject words and keys that make no sense for it. A missing list
// gives no answers, which leaves every call to the service's when-empty rule.
std::vector<DialogAnswer> ReadAnswers(const YAML::Node& list, std::initializer_list<const char*> scalars,
                                      std::initializer_list<const char*> keys) {
  std::vector<DialogAnswer> out;
  if (!list) {
    return out;
  }
  RequireSequence(list, "answers");
  for (const YAML::Node& item : list) {
    DialogAnswer answer;
    if (item.IsScalar()) {
      const std::string word = ReadString(item);
      if (std::find_if(scalars.begin(), scalars.end(), [&](const char* s) { return word == s; }) == scalars.end()) {
        FailAt(item, "unknown answer '" + word + "'");
      }
      // The word has passed the caller's list, so whatever is not one of the three tested here is
      // taken as Code. A new word added to a caller's list needs its own case here, or it would
      // silently act as Code.
      answer.kind = word == "default"   ? DialogAnswer::Kind::Default
                    : word == "escape"  ? DialogAnswer::Kind::Escape
                    : word == "timeout" ? DialogAnswer::Kind::Timeout
                                        : DialogAnswer::Kind::Code;
      out.push_back(answer);
      // Skips the mapping part below, so a plain word carries no delay: afterUs stays 0.
      continue;
    }
    // Every key is checked before a value is read, so a misspelt key is reported by name instead
    // of being ignored. after-s is accepted for every service and need not be in its list.
    for (const auto& entry : item) {
      const std::string key = entry.first.as<std::string>();
      if (key != "after-s" &&
          std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) == keys.end()) {
        FailAt(entry.first, "unknown answer key '" + key + "'");
      }
    }
    // The scenario gives seconds and the clock takes microseconds: after-s 12 is stored as
    // 12,000,000. The delay alone is no answer, so a mapping with nothing but after-s ends in the
    // failure below.
    answer.afterUs = UintOr(item, "after-s", 0, 1'000'000) * 1'000'000;
    // The first key present in this order decides the kind, whatever order the scenario wrote them
    // in.
    if (item["button"]) {
      answer.kind = DialogAnswer::Kind::Button;
      answer.number = ReadUint(item["button"], 255);
    } else if (item["caption"]) {
      answer.kind = DialogAnswer::Kind::Caption;
      answer.text = ReadString(item["caption"]);
    } else if (item["value"]) {
      answer.kind = DialogAnswer::Kind::Value;
      answer.number = ReadUint(item["value"]);
    } else if (item["status"]) {
      answer.kind = DialogAnswer::Kind::Status;
      answer.number = ReadUint(item["status"]);
    } else if (item["text"]) {
      answer.kind = DialogAnswer::Kind::Text;
      answer.text = ReadString(item["text"]);
    } else if (item["digits"]) {
      answer.kind = DialogAnswer::Kind::Digits;
      answer.text = ReadString(item["digits"]);
    } else {
      FailAt(item, "an answer needs one of " + std::string("button, caption, value, status, text, digits"));
    }
    out.push_back(answer);
  }
  return out;
}

// Removes the answer it returns, so each one serves a single call. Once the queue is empty, the
// substitute carries only its kind: number 0, empty text and no delay.
DialogAnswer TakeAnswer(std::deque<DialogAnswer>& answers, DialogAnswer::Kind whenEmpty) {
  DialogAnswer answer;
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  } else {
    answer.kind = whenEmpty;
  }
  return answer;
}

void DialogService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"answers", "when-empty"}, "dialog");
  // A section that is present but empty is a null node, not a missing one, so both are tested. The
  // service then keeps its defaults: no scripted answers, and Enter on the preselected button for
  // each box.
  if (!s || s.IsNull()) {
    return;
  }
  // The word code and the key digits are left out here, so using them for this service is reported
  // as an error.
  script_ =
      ReadAnswers(s["answers"], {"default", "escape", "timeout"}, {"button", "caption", "value", "status", "text"});
  // Calls pop from answers_, while script_ keeps the whole list as configured.
  answers_.assign(script_.begin(), script_.end());
  if (s["when-empty"]) {
    const std::string w = ReadString(s["when-empty"]);
    if (w == "default") {
      whenEmpty_ = DialogAnswer::Kind::Default;
    } else if (w == "escape") {
      whenEmpty_ = DialogAnswer::Kind::Escape;
    } else if (w == "timeout") {
      whenEmpty_ = DialogAnswer::Kind::Timeout;
    } else {
      FailAt(s["when-empty"], "when-empty is default, escape or timeout");
    }
  }
}

// Binds the object to a machine and publishes its table. The table lives inside this object, so
// drivers hold a pointer into it and the object must not move or go away while they can still
// call. answers_ is not refilled here: answers left over from one boot serve the next.
void DialogService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = 0x474C4149444B5AULL;
  block_.owner = this;
  DialogServiceProtocol& t = block_.table;
  // Clears the table first, so the slots without a function below are null and not left with old
  // content.
  t = DialogServiceProtocol{};
  t.ShowProgress = ShowProgressEntry;
  t.EditString = EditStringEntry;
  t.ShowChoice = ShowChoiceEntry;
  t.ShowMessage = ShowMessageEntry;
  // There is one pointer for all trampolines, so the object installed last receives every call.
  gDialog = this;
  // A null handle asks for a new one, as in UEFI; the handle of an earlier boot means nothing to
  // this machine.
  handle_ = nullptr;
  machine.InstallProtocol(&handle_, gDialogServiceProtocolGuid, &block_.table);
}

// What drivers installed stays callable after the boot ends (tests call it); the next Install
// binds the service to the new boot.
void DialogService::EndBoot(Machine&) {}

// Has to come first in each public method, because everything after it uses machine_ without a
// test. Callers turn false into EFI_DEVICE_ERROR. Before Install there is no machine to report a
// fault to, so that case is silent. A waiting box needs TPL_APPLICATION, whereas the progress
// screen is also allowed at TPL_CALLBACK.
bool DialogService::CheckCall(const char* operation, bool waits) {
  if (machine_ == nullptr) {
    return false;
  }
  if (waits) {
    return RequireWaitLevel(*machine_, std::string("dialog service ") + operation);
  }
  // A progress screen only draws; it still cannot run from a notification above TPL_CALLBACK.
  if (machine_->CurrentTpl() > TPL_CALLBACK) {
    machine_->Fault(std::string("dialog service ") + operation + " called at TPL " +
                    std::to_string(machine_->CurrentTpl()));
    return false;
  }
  return true;
}

// Copies the texts out of the driver's records as UTF-8, so the view holds no pointers into driver
// memory. Reports its own fault, so callers only return an error. On failure out may already hold
// the lines before the bad one. A list with nothing but its NULL end is valid and gives no lines.
bool DialogService::ReadLines(const char* operation, DialogLineRecord** lines, std::vector<std::string>& out) {
  if (lines == nullptr) {
    machine_->Fault(std::string(operation) + ": no line list");
    return false;
  }
  for (size_t i = 0;; ++i) {
    if (i == kMaxRecords) {
      machine_->Fault(std::string(operation) + ": line list without its NULL end");
      return false;
    }
    const DialogLineRecord* line = lines[i];
    if (line == nullptr) {
      return true;
    }
    // Only plain text records without attributes are emulated; anything else is a fault, not a
    // line drawn in a guessed way. The message gives the index, counted from 0, and the values
    // found.
    if (line->Kind != DIALOG_LINE_TEXT || line->Attributes != 0 || line->Text == nullptr) {
      machine_->Fault(std::string(operation) + ": line record " + std::to_string(i) + " has kind " +
                      std::to_string(line->Kind) + ", attributes " + std::to_string(line->Attributes) +
                      (line->Text == nullptr ? ", no text" : ""));
      return false;
    }
    out.push_back(Ucs2ToUtf8(line->Text));
  }
}

// Works like ReadLines, but fills two vectors in step: captions[i] and values[i] belong to the
// same button, and Answer relies on this when it returns an index. An empty list passes here and
// is rejected by the callers.
bool DialogService::ReadButtons(const char* operation, DialogButtonRecord** buttons, Buttons& out) {
  if (buttons == nullptr) {
    machine_->Fault(std::string(operation) + ": no button list");
    return false;
  }
  for (size_t i = 0;; ++i) {
    if (i == kMaxRecords) {
      machine_->Fault(std::string(operation) + ": button list without its NULL end");
      return false;
    }
    const DialogButtonRecord* button = buttons[i];
    if (button == nullptr) {
      return true;
    }
    if (button->Caption == nullptr) {
      machine_->Fault(std::string(operation) + ": button " + std::to_string(i) + " has no caption");
      return false;
    }
    // Both entries are added only after the caption test, so the vectors keep equal length even
    // when a later record fails.
    out.captions.push_back(Ucs2ToUtf8(button->Caption));
    out.values.push_back(button->Value);
  }
}

// Looks for an answer in two stages: pending keys, then one scripted answer or its when-empty
// substitute. A deciding key leaves the script untouched for the next box. The result is a
// position among the buttons, a raw value or a status, with how describing it for the trace. The
// callers translate a position into the button's value.
DialogService::Choice DialogService::Answer(const Buttons& buttons, size_t preselected, bool countdown,
                                            uint32_t seconds) {
  Choice choice;
  // Keys typed on the console come first, as the user's own hands would.
  size_t highlighted = preselected;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = machine_->SystemTable()->ConIn;
  EFI_INPUT_KEY key;
  // ReadKeyStroke does not wait: it returns an error once no key is pending, which ends the loop.
  // Keys after the deciding one stay pending for the next box.
  while (in != nullptr && !EFI_ERROR(in->ReadKeyStroke(in, &key))) {
    const size_t count = buttons.captions.size();
    if (key.ScanCode == SCAN_ESC) {
      choice.status = EFI_ABORTED;
      choice.how = "key Escape";
      return choice;
    }
    if (key.UnicodeChar == u'\r') {
      choice.button = highlighted;
      choice.how = "key Enter";
      return choice;
    }
    // Digits count from 1 and positions from 0, so key 3 takes position 2. With only two buttons
    // the same key is ignored and the loop goes on.
    if (key.UnicodeChar >= u'1' && key.UnicodeChar <= u'9' && static_cast<size_t>(key.UnicodeChar - u'1') < count) {
      choice.button = static_cast<size_t>(key.UnicodeChar - u'1');
      choice.how = "key " + std::to_string(*choice.button + 1);
      return choice;
    }
    // The count test avoids a remainder by zero when there are no buttons. Movement wraps round:
    // with three buttons, right from position 2 leads to 0.
    if (count != 0 && (key.ScanCode == SCAN_RIGHT || key.UnicodeChar == u'\t')) {
      highlighted = (highlighted + 1) % count;
    } else if (count != 0 && key.ScanCode == SCAN_LEFT) {
      // Adding count before subtracting keeps the unsigned value from dropping below zero: with
      // three buttons, left from 0 gives (0 + 3 - 1) % 3 = 2.
      highlighted = (highlighted + count - 1) % count;
    }
  }
  const DialogAnswer answer = TakeAnswer(answers_, whenEmpty_);
  // The user's thinking time passes on the virtual clock before the answer takes effect, so
  // nothing really waits.
  if (answer.afterUs != 0) {
    machine_->clock().Advance(answer.afterUs);
  }
  switch (answer.kind) {
    case DialogAnswer::Kind::Escape:
      choice.status = EFI_ABORTED;
      choice.how = "Escape";
      return choice;
    case DialogAnswer::Kind::Timeout:
      // Running out takes the whole countdown: 30 seconds move the clock by 30,000,000
      // microseconds. The cast widens the number before the multiplication, which could overflow
      // 32 bits.
      if (countdown && seconds != 0) {
        machine_->clock().Advance(static_cast<uint64_t>(seconds) * 1'000'000);
        choice.status = EFI_TIMEOUT;
        choice.how = "countdown ran out";
        return choice;
      }
      // A box without a countdown cannot time out, so the answer falls back to the preselected
      // button.
      choice.button = preselected;
      choice.how = "no countdown: Enter";
      return choice;
    case DialogAnswer::Kind::Button:
      // Positions count from 0, so with two buttons 2 is already out of range. The fault marks a
      // scenario that does not fit the box, and the caller gets EFI_ABORTED with no selection.
      if (answer.number >= buttons.captions.size()) {
        machine_->Fault("dialog answer chooses button " + std::to_string(answer.number) + " of " +
                        std::to_string(buttons.captions.size()));
        choice.status = EFI_ABORTED;
        return choice;
      }
      choice.button = answer.number;
      choice.how = "button " + std::to_string(answer.number);
      return choice;
    case DialogAnswer::Kind::Caption:
      // The match is exact and the first button with that caption wins when two share it.
      for (size_t i = 0; i < buttons.captions.size(); ++i) {
        if (buttons.captions[i] == answer.text) {
          choice.button = i;
          choice.how = "button \"" + answer.text + "\"";
          return choice;
        }
      }
      machine_->Fault("dialog answer chooses caption \"" + answer.text + "\", which the box does not show");
      choice.status = EFI_ABORTED;
      return choice;
    // Bypasses the buttons, so a scenario can hand the driver a number that none of them carries.
    case DialogAnswer::Kind::Value:
      choice.rawValue = answer.number;
      choice.how = "value " + Hex(answer.number);
      return choice;
    case DialogAnswer::Kind::Status:
      choice.status = answer.number;
      choice.how = "fails with " + StatusText(answer.number);
      return choice;
    // Besides Default this takes kinds with no meaning for a box with buttons, such as Text: they
    // act as Enter on the preselected button.
    default:
      choice.button = preselected;
      choice.how = "Enter";
      return choice;
  }
}

// Records the box before an answer is sought, so the trace shows what was on screen even if the
// answer then causes a fault.
void DialogService::Show(const DialogView& view, const std::string& operation) {
  TraceEvent event{.kind = TraceKind::Dialog,
                   .source = "dialog",
                   .summary = RenderDialog(view),
                   .fields = {{"operation", operation},
                              {"title", view.title},
                              {"lines", Join(view.lines, "\n")},
                              {"buttons", Join(view.buttons, "|")}}};
  // Default, countdown and percent are added only when the view has them, so a missing field means
  // the box had no such element. A negative preselected means no button.
  if (view.preselected >= 0) {
    event.fields["default"] = std::to_string(view.preselected);
  }
  if (view.countdown) {
    event.fields["countdown"] = std::to_string(*view.countdown);
  }
  if (view.percent) {
    event.fields["percent"] = std::to_string(*view.percent);
  }
  machine_->trace().Record(std::move(event));
}

// fields is a copy, to which the operation and status are added. The summary puts the title in
// quotes, then the status text, then the answer in brackets if there is one. It reads from fields,
// so the move into the event has to come after it.
void DialogService::Call(const std::string& operation, std::map<std::string, std::string> fields, EFI_STATUS status) {
  TraceEvent event{.kind = TraceKind::Call, .source = "dialog", .summary = {}, .fields = {}};
  fields["operation"] = operation;
  fields["status"] = StatusText(status);
  event.summary = operation + " \"" + fields["title"] + "\" -> " + StatusText(status);
  if (fields.count("answer") != 0) {
    event.summary += " (" + fields["answer"] + ")";
  }
  event.fields = std::move(fields);
  machine_->trace().Record(std::move(event));
}

EFI_STATUS DialogService::ShowProgress(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                       DialogProgressRecord** progress) {
  if (!CheckCall("ShowProgress", false)) {
    return EFI_DEVICE_ERROR;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  // ReadLines reports its own fault and is not reached without a title, so only the missing title
  // is reported inside.
  if (title == nullptr || !ReadLines("ShowProgress", lines, view.lines)) {
    if (title == nullptr)
      machine_->Fault("ShowProgress: no title");
    return EFI_INVALID_PARAMETER;
  }
  // Exactly one record and then NULL is accepted. The order of the tests matters: the second entry
  // is read only once the first is known to be a record.
  if (progress == nullptr || progress[0] == nullptr || progress[1] != nullptr) {
    machine_->Fault("ShowProgress: the progress list must hold one record and its NULL end");
    return EFI_INVALID_PARAMETER;
  }
  const DialogProgressRecord& bar = *progress[0];
  if (bar.Percent > 100 || bar.Text == nullptr) {
    machine_->Fault("ShowProgress: progress record with percentage " + std::to_string(bar.Percent) +
                    (bar.Text == nullptr ? " and no text" : ""));
    return EFI_INVALID_PARAMETER;
  }
  view.percent = bar.Percent;
  Show(view, "ShowProgress");
  // Kind, text and reserved appear only in this event; the box recorded just before shows the
  // title, lines and percentage.
  Call("ShowProgress",
       {{"title", view.title},
        {"lines", Join(view.lines, "\n")},
        {"percent", std::to_string(bar.Percent)},
        {"kind", std::to_string(bar.Kind)},
        {"text", Ucs2ToUtf8(bar.Text)},
        {"reserved", std::to_string(reserved)}},
       EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS DialogService::EditString(const CHAR16* title, DialogLineRecord** lines, UINTN maxLength, CHAR16** text,
                                     UINTN* length) {
  if (!CheckCall("EditString")) {
    return EFI_DEVICE_ERROR;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  if (!ReadLines("EditString", lines, view.lines)) {
    return EFI_INVALID_PARAMETER;
  }
  if (text == nullptr || length == nullptr) {
    machine_->Fault("EditString: no place for the entered text");
    return EFI_INVALID_PARAMETER;
  }
  Show(view, "EditString");
  // The accept function below holds this string by reference, so its length test follows each
  // added or erased character. The 0x20 limit drops control characters and also keys such as
  // arrows, which arrive with character 0.
  std::u16string entered;
  const TypedEntry typed = ReadTypedEntry(machine_->SystemTable()->ConIn, entered,
                                          [&](CHAR16 c) { return c >= 0x20 && entered.size() < maxLength; });
  EFI_STATUS status = typed.escaped ? EFI_ABORTED : EFI_SUCCESS;
  std::string how = typed.anyKey ? "keys" : "";
  // Without Enter or Escape the keys have not finished the box, so the script decides. With
  // when-empty default, an exhausted script acts as Enter on an empty text; with escape or timeout
  // it cancels.
  if (!typed.ended) {
    const DialogAnswer answer = TakeAnswer(
        answers_, whenEmpty_ == DialogAnswer::Kind::Default ? DialogAnswer::Kind::Text : DialogAnswer::Kind::Escape);
    if (answer.kind == DialogAnswer::Kind::Text) {
      // Scripted text replaces whatever the keys had typed, and text that cannot be converted
      // counts as empty. It is cut to the same limit as typed keys: with maxLength 3, abcd becomes
      // abc.
      entered = Utf8ToUcs2(answer.text).value_or(u"").substr(0, maxLength);
      how = "typed";
    } else if (answer.kind == DialogAnswer::Kind::Status) {
      status = answer.number;
      how = "fails";
    } else {
      status = EFI_ABORTED;
      how = "Escape";
    }
  }
  if (status == EFI_SUCCESS) {
    // The text goes to the caller as pool, which firmware may not have: the box then fails.
    auto* out = static_cast<CHAR16*>(machine_->AllocateDriverPool((entered.size() + 1) * sizeof(CHAR16)));
    // A failed allocation leaves both of the caller's outputs untouched, and the call is still
    // recorded with its new status.
    if (out == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      how += " (no pool for the text)";
    } else {
      // The extra element is the terminator, which c_str supplies: abc copies 4 characters, or 8
      // bytes, while the reported length is 3.
      std::memcpy(out, entered.c_str(), (entered.size() + 1) * sizeof(CHAR16));
      *text = out;
      *length = entered.size();
    }
  }
  // What was typed may be a password: only its length is recorded.
  Call("EditString",
       {{"title", view.title},
        {"lines", Join(view.lines, "\n")},
        {"max-length", std::to_string(maxLength)},
        {"answer", how},
        {"entered-length", std::to_string(entered.size())}},
       status);
  return status;
}

EFI_STATUS DialogService::ShowChoice(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                     DialogButtonRecord** buttons, UINT64 arg4, UINT8 arg5, UINT8 arg6,
                                     UINT16 defaultButton, UINT64* selected, UINT8 arg9, UINT8 arg10) {
  if (!CheckCall("ShowChoice")) {
    return EFI_DEVICE_ERROR;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  Buttons list;
  if (!ReadLines("ShowChoice", lines, view.lines) || !ReadButtons("ShowChoice", buttons, list)) {
    return EFI_INVALID_PARAMETER;
  }
  // Guards the indexing below: the default button must exist, because Enter looks up its value.
  // With two buttons only 0 and 1 pass.
  if (selected == nullptr || list.values.empty() || defaultButton >= list.values.size()) {
    machine_->Fault("ShowChoice: no selected value, no buttons or default button " + std::to_string(defaultButton) +
                    " beyond them");
    return EFI_INVALID_PARAMETER;
  }
  view.buttons = list.captions;
  view.preselected = defaultButton;
  Show(view, "ShowChoice");
  // This box has no countdown, so a scripted timeout ends as Enter on the default button.
  const Choice choice = Answer(list, defaultButton, false, 0);
  // The caller receives the button's value, not its position: with values 10 and 20, position 1
  // gives 20. On any other status the output is left as it was.
  if (choice.status == EFI_SUCCESS) {
    *selected = choice.rawValue ? *choice.rawValue : list.values[*choice.button];
  }
  // The args field keeps the arguments that have no effect on the box or its answer, so the trace
  // still shows what the driver passed.
  std::map<std::string, std::string> fields = {
      {"title", view.title},
      {"lines", Join(view.lines, "\n")},
      {"buttons", Join(list.captions, "|")},
      {"default", std::to_string(defaultButton)},
      {"answer", choice.how},
      {"args", std::to_string(reserved) + "," + std::to_string(arg4) + "," + std::to_string(arg5) + "," +
                   std::to_string(arg6) + "," + std::to_string(arg9) + "," + std::to_string(arg10)}};
  // Listed in the same order as the captions, so a reader of the trace can match the selected
  // value to its button.
  std::vector<std::string> values;
  for (uint64_t v : list.values)
    values.push_back(Hex(v));
  fields["values"] = Join(values, "|");
  // Reads the output only when it was written above; otherwise it may be memory the driver never
  // set.
  if (choice.status == EFI_SUCCESS)
    fields["selected"] = Hex(*selected);
  Call("ShowChoice", std::move(fields), choice.status);
  return choice.status;
}

EFI_STATUS DialogService::ShowMessage(const CHAR16* title, UINTN reserved, DialogLineRecord** lines,
                                      DialogButtonRecord** buttons, UINT64 arg4, UINT8 arg5, UINT8 arg6,
                                      UINT16 defaultButton, UINT64* selected, UINT8 countdownShown,
                                      UINT16 countdownSeconds, UINT8 timeoutFlag) {
  if (!CheckCall("ShowMessage")) {
    return EFI_DEVICE_ERROR;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  Buttons list;
  if (!ReadLines("ShowMessage", lines, view.lines) || !ReadButtons("ShowMessage", buttons, list)) {
    return EFI_INVALID_PARAMETER;
  }
  if (selected == nullptr || list.values.empty() || defaultButton >= list.values.size()) {
    machine_->Fault("ShowMessage: no selected value, no buttons or default button " + std::to_string(defaultButton) +
                    " beyond them");
    return EFI_INVALID_PARAMETER;
  }
  view.buttons = list.captions;
  view.preselected = defaultButton;
  // Decides only what is drawn. The countdown itself depends on the seconds alone: with shown 0
  // and 30 seconds the box displays none, yet a scripted timeout still returns EFI_TIMEOUT after
  // 30 virtual seconds.
  if (countdownShown != 0 && countdownSeconds != 0) {
    view.countdown = countdownSeconds;
  }
  Show(view, "ShowMessage");
  const Choice choice = Answer(list, defaultButton, countdownSeconds != 0, countdownSeconds);
  // On a timeout a nonzero timeoutFlag also hands over the default button's value, while the
  // status remains EFI_TIMEOUT. With flag 0 the output is not touched.
  if (choice.status == EFI_SUCCESS) {
    *selected = choice.rawValue ? *choice.rawValue : list.values[*choice.button];
  } else if (choice.status == EFI_TIMEOUT && timeoutFlag != 0) {
    *selected = list.values[defaultButton];
  }
  std::map<std::string, std::string> fields = {{"title", view.title},
                                               {"lines", Join(view.lines, "\n")},
                                               {"buttons", Join(list.captions, "|")},
                                               {"default", std::to_string(defaultButton)},
                                               {"countdown-shown", std::to_string(countdownShown)},
                                               {"countdown", std::to_string(countdownSeconds)},
                                               {"timeout-flag", std::to_string(timeoutFlag)},
                                               {"answer", choice.how},
                                               {"args", std::to_string(reserved) + "," + std::to_string(arg4) + "," +
                                                            std::to_string(arg5) + "," + std::to_string(arg6)}};
  // Has to stay the same condition as the one that wrote the output above, or the trace would read
  // a value that was never set.
  if (choice.status == EFI_SUCCESS || (choice.status == EFI_TIMEOUT && timeoutFlag != 0)) {
    fields["selected"] = Hex(*selected);
  }
  Call("ShowMessage", std::move(fields), choice.status);
  return choice.status;
}

// The name is the key under services: by which a scenario configures this service.
ZKEMU_REGISTER_SERVICE("dialog", DialogService);

}  // namespace zkemu
