/*
 * Feeds drivers their keystrokes through ConIn, from scenario input or from a live key source.
 * Configure turns each scripted item into queue entries stamped with a virtual time, and Install
 * publishes the protocol table and its WaitForKey event. The static functions only find the
 * service behind the protocol pointer and pass the call on. Both the event check and ReadKeyStroke
 * rely on KeyReady, so they agree on when the front key is due, but only ReadKeyStroke removes it
 * and writes it to the trace.
 */
#include <cstdio>

#include "emulator/core/Machine.h"
#include "emulator/platform/Console.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// Gets the owning service back from the protocol pointer a driver passes. A null pointer gives
// null, which the callers below turn into EFI_INVALID_PARAMETER.
ConsoleInService* Self(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This) {
  return This == nullptr ? nullptr : ServiceFrom<ConsoleInService>(This, ConsoleInService::kSignature);
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  ConsoleInService* s = Self(This);
  return s != nullptr ? s->Reset() : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* key) {
  ConsoleInService* s = Self(This);
  return s != nullptr ? s->ReadKeyStroke(key) : EFI_INVALID_PARAMETER;
}

// The context is the service pointer that Install gives to CreateEvent.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT, VOID* context) { static_cast<ConsoleInService*>(context)->CheckWaitForKey(); }

struct KeyName {
  const char* name;
  uint16_t scan;
  char16_t unicode;
};

// Searched both ways: NamedKey looks up by name, KeyText by the scan and character pair. Keep
// names and pairs unique, since the first match wins.
constexpr KeyName kNamedKeys[] = {
    {"enter", SCAN_NULL, CHAR_CARRIAGE_RETURN},
    {"tab", SCAN_NULL, CHAR_TAB},
    {"backspace", SCAN_NULL, CHAR_BACKSPACE},
    {"space", SCAN_NULL, u' '},
    {"up", SCAN_UP, 0},
    {"down", SCAN_DOWN, 0},
    {"right", SCAN_RIGHT, 0},
    {"left", SCAN_LEFT, 0},
    {"home", 0x05, 0},
    {"end", 0x06, 0},
    {"insert", 0x07, 0},
    {"delete", 0x08, 0},
    {"page-up", 0x09, 0},
    {"page-down", 0x0A, 0},
    {"f1", 0x0B, 0},
    {"f2", 0x0C, 0},
    {"f3", 0x0D, 0},
    {"f4", 0x0E, 0},
    {"f5", 0x0F, 0},
    {"f6", 0x10, 0},
    {"f7", 0x11, 0},
    {"f8", 0x12, 0},
    {"f9", 0x13, 0},
    {"f10", 0x14, 0},
    {"f11", 0x15, 0},
    {"f12", 0x16, 0},
    {"esc", SCAN_ESC, 0},
};

// The table goes first, so a typed blank is traced as space and not as ' '. A plain y gives 'y',
// and an unnamed control character such as 0x01 gives "scan 0x00 char 0x0001".
std::string KeyText(const EFI_INPUT_KEY& key) {
  for (const KeyName& k : kNamedKeys) {
    if (k.scan == key.ScanCode && k.unicode == key.UnicodeChar)
      return k.name;
  }
  if (key.ScanCode == SCAN_NULL && key.UnicodeChar >= 0x20) {
    return "'" + Ucs2ToUtf8(std::u16string(1, key.UnicodeChar)) + "'";
  }
  char text[40];
  std::snprintf(text, sizeof text, "scan 0x%02X char 0x%04X", key.ScanCode, key.UnicodeChar);
  return text;
}

}  // namespace

void ConsoleInService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"keys"}, "input");
  if (!s || s.IsNull() || !s["keys"])
    return;
  RequireSequence(s["keys"], "input.keys");
  for (const YAML::Node& item : s["keys"]) {
    CheckKeys(item, {"text", "password", "key", "scan", "char", "at-ms"}, "a key");
    // The cap keeps the conversion to microseconds from wrapping; at-ms 1500 becomes 1500000.
    const uint64_t atUs = UintOr(item, "at-ms", 0, UINT64_MAX / 1000) * 1000;
    // scan and char together count as one form, so {scan, char} gives 1, {text, key} gives 2 and
    // an item with only at-ms gives 0. Just the first is accepted.
    const int forms = (item["text"] ? 1 : 0) + (item["password"] ? 1 : 0) + (item["key"] ? 1 : 0) +
                      (item["scan"] || item["char"] ? 1 : 0);
    if (forms != 1) {
      FailAt(item, "a key needs exactly one of text, password, key, or scan/char");
    }
    if (item["text"] || item["password"]) {
      const YAML::Node node = item["text"] ? item["text"] : item["password"];
      std::optional<std::u16string> text = Utf8ToUcs2(ReadString(node));
      if (!text)
        FailAt(node, "text cannot be typed as UCS-2");
      // All characters of one item share its time, so they become due together and are read one
      // per call.
      for (char16_t c : *text)
        keys_.push_back({{SCAN_NULL, c}, atUs, static_cast<bool>(item["password"])});
    } else if (item["key"]) {
      const std::string name = ReadString(item["key"]);
      const std::optional<EFI_INPUT_KEY> found = NamedKey(name);
      if (!found) {
        FailAt(item["key"], "unknown key '" + name + "' (enter, esc, tab, backspace, space, arrows, f1 ... f12...)");
      }
      keys_.push_back({*found, atUs});
    } else {
      // The half that is left out becomes 0.
      keys_.push_back({{static_cast<uint16_t>(UintOr(item, "scan", 0, 0xFFFF)),
                        static_cast<char16_t>(UintOr(item, "char", 0, 0xFFFF))},
                       atUs});
    }
  }
}

std::optional<EFI_INPUT_KEY> ConsoleInService::NamedKey(const std::string& name) {
  for (const auto& k : kNamedKeys) {
    if (name == k.name) {
      return EFI_INPUT_KEY{k.scan, k.unicode};
    }
  }
  return std::nullopt;
}

void ConsoleInService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = kSignature;
  block_.owner = this;
  // The table is filled before CreateEvent writes the event into its WaitForKey field; the other
  // way round, this assignment would erase the event.
  block_.table = {InReset, InReadKeyStroke, nullptr};
  EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
  if (bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, &block_.table.WaitForKey) != EFI_SUCCESS) {
    machine.Fault("console-in: cannot create the WaitForKey event");
  }
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gEfiSimpleTextInProtocolGuid, &block_.table);
  EFI_SYSTEM_TABLE* st = machine.SystemTable();
  st->ConsoleInHandle = handle;
  st->ConIn = &block_.table;
  // The system table's header CRC covers the fields just changed, so it is brought up to date
  // last.
  machine.UpdateTableCrcs();
}

void ConsoleInService::EndBoot(Machine&) {}

// Only the front key counts: a key due at 0 that is queued behind one due at 2000000 us waits for
// it, which keeps the typing order.
bool ConsoleInService::KeyReady() const {
  return machine_ != nullptr && !keys_.empty() && keys_.front().atUs <= machine_->clock().NowUs();
}

// Signals without taking the key, so the driver still has to call ReadKeyStroke to get it.
void ConsoleInService::CheckWaitForKey() {
  if (KeyReady()) {
    machine_->SystemTable()->BootServices->SignalEvent(block_.table.WaitForKey);
  }
}

EFI_STATUS ConsoleInService::Reset() {
  // Scripted keys stand for what the user types when asked, so a flush before a prompt keeps
  // them; a scenario that wants a key lost gives it an earlier at-ms.
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleInService::ReadKeyStroke(EFI_INPUT_KEY* key) {
  if (machine_ == nullptr)
    return EFI_DEVICE_ERROR;
  if (machine_->CurrentTpl() > TPL_NOTIFY) {
    machine_->Fault("ConIn.ReadKeyStroke called above TPL_NOTIFY");
  }
  if (key == nullptr)
    return EFI_INVALID_PARAMETER;
  // The source is asked only once the scripted keys are used up. Its key goes through the queue
  // stamped with the current time, so KeyReady accepts it at once and it takes the same path as a
  // scripted one.
  if (keys_.empty() && source_) {
    EFI_INPUT_KEY typed{};
    if (source_(&typed)) {
      keys_.push_back({typed, machine_->clock().NowUs()});
    }
  }
  if (!KeyReady())
    return EFI_NOT_READY;
  *key = keys_.front().key;
  // Copied before pop_front, which destroys the entry.
  const bool hidden = keys_.front().hidden;
  keys_.pop_front();
  // A hidden key leaves only the fact that one was read: neither its text nor its scan and char
  // values reach the trace.
  if (hidden) {
    machine_->trace().Record({0, 0, 0, TraceKind::Key, "console-in", "key (hidden)", {{"hidden", "true"}}});
    return EFI_SUCCESS;
  }
  machine_->trace().Record({0,
                            0,
                            0,
                            TraceKind::Key,
                            "console-in",
                            "key " + KeyText(*key),
                            {{"scan", std::to_string(key->ScanCode)}, {"char", std::to_string(key->UnicodeChar)}}});
  return EFI_SUCCESS;
}

ZKEMU_REGISTER_SERVICE("console-in", ConsoleInService);

}  // namespace zkemu
