/*
 * Runs the setup screens from the console and answers the form browser protocol. RunSetup and
 * SendForm collect form sets and pass them to Run, which opens a session and then draws, reads a
 * key and handles it until something ends the loop; OpenSession opens the same session without
 * that loop. place_ holds the current form set, the stack of opened forms and the selected line.
 * Driver handlers steer the session through Callback, which turns their requests into leave_,
 * saveNow_ and resetNow_ for the loop and HandleKey to act on.
 */
#include "emulator/browser/FormBrowser.h"
#include "emulator/browser/SetupEntry.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/TextColumns.h"
#include "emulator/dialog/DisplayServices.h"
#include "emulator/hii/ConfigStrings.h"
#include "emulator/hii/FormView.h"
#include "emulator/platform/Console.h"
#include "platform/uefi/Status.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

using zktools::Ucs2ToUtf8;

constexpr uint16_t kScanF9 = 0x13;
constexpr uint16_t kScanF10 = 0x14;
constexpr size_t kColumns = 80;
// With three rows above and three below, a full frame has 25 rows.
constexpr size_t kPageRows = 19;  // statement rows between the title and the help line
// A scripted key due later is waited for in steps of 10 ms, for at most an hour of virtual time.
constexpr uint64_t kKeyWaitStepUs = 10'000;
constexpr uint64_t kKeyWaitSteps = 360'000;

// The service installed last. Install sets it, and the destructor clears it if it still points to
// that service.
FormBrowserService* gActive = nullptr;

// A null This gives null, which the thunks below turn into EFI_INVALID_PARAMETER.
FormBrowserService* Self(const EFI_FORM_BROWSER2_PROTOCOL* This) {
  return This == nullptr ? nullptr
                         : ServiceFrom<FormBrowserService>(const_cast<EFI_FORM_BROWSER2_PROTOCOL*>(This),
                                                           FormBrowserService::kSignature);
}

// The protocol table holds plain function pointers, so the object is found again through This. The
// screen descriptor is ignored; the layout is fixed.
EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* handles, UINTN count,
                                const EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR*,
                                EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  FormBrowserService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->SendForm(handles, count, formSetGuid, formId, actionRequest);
}

EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* size, CHAR16* data,
                                       BOOLEAN retrieve, const EFI_GUID* guid, const CHAR16* name) {
  FormBrowserService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->BrowserCallback(size, data, retrieve, guid, name);
}

const char* ActionName(EFI_BROWSER_ACTION action) {
  switch (action) {
    case EFI_BROWSER_ACTION_CHANGING: return "CHANGING";
    case EFI_BROWSER_ACTION_CHANGED: return "CHANGED";
    case EFI_BROWSER_ACTION_RETRIEVE: return "RETRIEVE";
    case EFI_BROWSER_ACTION_FORM_OPEN: return "FORM_OPEN";
    case EFI_BROWSER_ACTION_FORM_CLOSE: return "FORM_CLOSE";
    case EFI_BROWSER_ACTION_SUBMITTED: return "SUBMITTED";
    case EFI_BROWSER_ACTION_DEFAULT_STANDARD: return "DEFAULT_STANDARD";
    default: return "OTHER";
  }
}

// Read-only questions are left out here. Greyed ones depend on current values, so Selectable
// filters them.
bool CanSelect(const HiiStatement& s) {
  switch (s.opcode) {
    case EFI_IFR_REF_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: return (s.flags & EFI_IFR_FLAG_READ_ONLY) == 0;
    default: return false;
  }
}

// Decides for every kind of callback whether the driver hears of a statement at all.
bool HasCallback(const HiiStatement& s) { return s.question && !s.hidden && (s.flags & EFI_IFR_FLAG_CALLBACK) != 0; }

// UTF-8 text cut to width console columns.
std::string Fit(const std::string& s, size_t width) {
  size_t columns = 0;
  for (size_t at = 0; at < s.size();) {
    const size_t start = at;
    columns += CodePointColumns(NextCodePoint(s, &at));
    // Cuts before the code point that would go over, so a wide character is never split: with
    // width 5 and 4 columns used, a two-column character is dropped.
    if (columns > width) {
      return s.substr(0, start);
    }
  }
  return s;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

FormBrowserService* FormBrowserService::Active() { return gActive; }

FormBrowserService::~FormBrowserService() {
  // Another service may have been installed since; its pointer must stay.
  if (gActive == this) {
    gActive = nullptr;
  }
}

// Clears what an earlier boot left behind. block_ carries the signature and owner beside the
// table, so that a call through the protocol finds its way back to this object.
void FormBrowserService::Install(Machine& machine) {
  machine_ = &machine;
  gActive = this;
  sets_.clear();
  running_ = false;
  session_ = {};
  block_.signature = kSignature;
  block_.owner = this;
  block_.table = {SendFormThunk, BrowserCallbackThunk};
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gEfiFormBrowser2ProtocolGuid, &block_.table);
}

// Sends no FORM_CLOSE, unlike CloseSession.
void FormBrowserService::EndBoot(Machine&) {
  running_ = false;
  sets_.clear();  // the package lists are gone with the boot
}

void FormBrowserService::Note(const std::string& summary, std::map<std::string, std::string> fields) {
  machine_->trace().Record({0, 0, 0, TraceKind::Browser, "form-browser", summary, std::move(fields)});
}

// Takes only form sets whose driver offers a Config Access, whereas SendForm also shows those
// without one. The result is empty when no boot has installed the browser or there is no HII
// database.
std::vector<std::unique_ptr<FormSetCopies>> FormBrowserService::RegisteredSets() {
  std::vector<std::unique_ptr<FormSetCopies>> sets;
  void* database = nullptr;
  if (machine_ == nullptr || EFI_ERROR(machine_->SystemTable()->BootServices->LocateProtocol(
                                 &gEfiHiiDatabaseProtocolGuid, nullptr, &database))) {
    return sets;
  }
  auto* hii = ServiceFrom<HiiDatabaseService>(static_cast<EFI_HII_DATABASE_PROTOCOL*>(database),
                                              HiiDatabaseService::kDatabaseSignature);
  if (hii == nullptr) {
    return sets;
  }
  for (const auto& list : hii->Lists()) {
    for (const HiiFormSet& set : list->formSets) {
      auto* access = list->driverHandle == nullptr
                         ? nullptr
                         : static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
                               machine_->FindInterface(list->driverHandle, gEfiHiiConfigAccessProtocolGuid));
      if (access != nullptr) {
        sets.push_back(std::make_unique<FormSetCopies>(*machine_, *list, set, access));
      }
    }
  }
  // The setup pages in the order of their class codes (Main first), the others after them.
  std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) {
    // A form set without a class counts as 0xFFFF, so classes 2, none, 1 come out as 1, 2, none.
    // The stable sort keeps registration order among equals.
    return a->set().klass.value_or(0xFFFF) < b->set().klass.value_or(0xFFFF);
  });
  return sets;
}

void FormBrowserService::RunSetup() {
  // A running session is tested first, so AdmitToSetup is not asked again from inside one.
  if (running_ || !AdmitToSetup(*machine_)) {
    return;
  }
  std::vector<std::unique_ptr<FormSetCopies>> sets = RegisteredSets();
  if (sets.empty()) {
    if (machine_ != nullptr) {
      Note("no form set to show");
    }
    return;
  }
  Run(std::move(sets), 0, 0);
}

// Opens the page without reading keys or drawing. The session stays open until CloseSession, and
// false means that one is already running or no registered form set has this GUID.
bool FormBrowserService::OpenSession(const EFI_GUID& formSet) {
  if (running_) {
    return false;
  }
  std::vector<std::unique_ptr<FormSetCopies>> sets = RegisteredSets();
  for (size_t i = 0; i < sets.size(); ++i) {
    if (std::memcmp(&sets[i]->set().guid, &formSet, sizeof formSet) == 0) {
      Begin(std::move(sets), i, 0);
      return true;
    }
  }
  return false;
}

void FormBrowserService::CloseSession() {
  if (running_ && !place_.forms.empty()) {
    // Sent while running_ is still true, because a handler that calls BrowserCallback from here is
    // answered only during a session.
    FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  }
  running_ = false;
}

const VarstoreCopy* FormBrowserService::Copy(const EFI_GUID& guid, const std::u16string& name) {
  return running_ ? FindCopy(&guid, name) : nullptr;
}

// The current page is searched first, so its varstore wins over one of the same name elsewhere.
VarstoreCopy* FormBrowserService::FindCopy(const EFI_GUID* guid, const std::u16string& name) {
  if (VarstoreCopy* copy = Current().Find(guid, name)) {
    return copy;
  }
  // Another page's varstore: that page's copies are read when a handler first reaches them.
  for (auto& set : sets_) {
    bool declares = false;
    for (const HiiVarstore& store : set->set().varstores) {
      declares = declares || (std::u16string(store.name.begin(), store.name.end()) == name &&
                              (guid == nullptr || std::memcmp(guid, &store.guid, sizeof *guid) == 0));
    }
    if (declares) {
      // Does nothing if the page was loaded before, so edits already made there are kept.
      set->Load();
      return set->Find(guid, name);
    }
  }
  return nullptr;
}

// Returns only once the user has left the forms. A handle that is not a package list gives no
// error by itself; EFI_NOT_FOUND comes when no handle yields a form set.
EFI_STATUS FormBrowserService::SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* formSetGuid,
                                        EFI_FORM_ID formId, EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  if (handles == nullptr || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // There is one set of pages and one place_, so a handler cannot open a second browser from
  // within a callback.
  if (running_) {
    return EFI_ALREADY_STARTED;
  }
  void* database = nullptr;
  machine_->SystemTable()->BootServices->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &database);
  auto* hii = database == nullptr ? nullptr
                                  : ServiceFrom<HiiDatabaseService>(static_cast<EFI_HII_DATABASE_PROTOCOL*>(database),
                                                                    HiiDatabaseService::kDatabaseSignature);
  std::vector<std::unique_ptr<FormSetCopies>> sets;
  for (UINTN i = 0; hii != nullptr && i < count; ++i) {
    for (const auto& list : hii->Lists()) {
      // Handles are only compared with the addresses of known lists, so a stale one matches
      // nothing and is not dereferenced.
      if (list.get() != handles[i]) {
        continue;
      }
      for (const HiiFormSet& set : list->formSets) {
        // Without a GUID every form set of the list is shown, each as its own page.
        if (formSetGuid != nullptr && std::memcmp(formSetGuid, &set.guid, sizeof set.guid) != 0) {
          continue;
        }
        auto* access = list->driverHandle == nullptr
                           ? nullptr
                           : static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
                                 machine_->FindInterface(list->driverHandle, gEfiHiiConfigAccessProtocolGuid));
        // access may be null here. Such a page shows its defaults, gets no callbacks and saves
        // nothing.
        sets.push_back(std::make_unique<FormSetCopies>(*machine_, *list, set, access));
      }
    }
  }
  if (sets.empty()) {
    return EFI_NOT_FOUND;
  }
  Run(std::move(sets), 0, formId);
  // Callers see NONE whatever a handler asked for, as Run carries out a reset itself.
  if (actionRequest != nullptr) {
    *actionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  }
  return EFI_SUCCESS;
}

// Sets up all session state before EnterSet, whose callbacks may already use it or raise one of
// the three flags.
void FormBrowserService::Begin(std::vector<std::unique_ptr<FormSetCopies>> sets, size_t startSet,
                               EFI_FORM_ID startForm) {
  sets_ = std::move(sets);
  running_ = true;
  leave_ = saveNow_ = resetNow_ = false;
  session_ = {};
  session_.ran = true;
  lang_ = "en-US";
  if (auto lang = machine_->variables().Find(u"PlatformLang", gEfiGlobalVariableGuid)) {
    // The stored language may or may not end in a zero byte; std::find returns the end when there
    // is none. Without the variable, en-US stays.
    lang_.assign(lang->data.begin(), std::find(lang->data.begin(), lang->data.end(), 0));
  }
  Note("setup entered", {{"form-sets", std::to_string(sets_.size())}});
  // Must be empty before EnterSet, which would otherwise send FORM_CLOSE for a form of the
  // previous session.
  place_ = {};
  EnterSet(startSet, startForm);
}

void FormBrowserService::Run(std::vector<std::unique_ptr<FormSetCopies>> sets, size_t startSet, EFI_FORM_ID startForm) {
  Begin(std::move(sets), startSet, startForm);
  // A handler called while the first form opened may already have asked to leave, and then nothing
  // is drawn.
  while (!leave_ && !resetNow_) {
    Draw();
    std::optional<EFI_INPUT_KEY> key = NextKey();
    if (!key) {
      break;  // the user stopped here
    }
    HandleKey(*key);
  }
  // The handlers hear of the closing before a reset below ends the boot.
  CloseSession();
  Note(session_.saved ? "setup left after saving" : "setup left", {{"saved", session_.saved ? "1" : "0"}});
  // Settings are applied by a cold reset, so a saved session resets as one does when a handler
  // asks for it.
  if (session_.saved || resetNow_) {
    machine_->SystemTable()->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}

// Returns nullopt when no further key can come, which ends the loop in Run and cancels an open
// dialog.
std::optional<EFI_INPUT_KEY> FormBrowserService::NextKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = machine_->SystemTable()->ConIn;
  if (in == nullptr) {
    return std::nullopt;
  }
  auto* console = ServiceFrom<ConsoleInService>(in, ConsoleInService::kSignature);
  for (uint64_t step = 0; step < kKeyWaitSteps; ++step) {
    EFI_INPUT_KEY key{};
    if (!EFI_ERROR(in->ReadKeyStroke(in, &key))) {
      return key;
    }
    // An empty queue will not fill up by waiting. With keys pending but not yet due, the stall
    // below lets virtual time reach them.
    if (console == nullptr || console->PendingKeys() == 0) {
      return std::nullopt;
    }
    machine_->SystemTable()->BootServices->Stall(kKeyWaitStepUs);
  }
  return std::nullopt;
}

// The shown form is the top of the stack. Null means its id is not in the form set, as with a form
// set that has no forms.
const HiiForm* FormBrowserService::ShownForm() {
  if (place_.forms.empty()) {
    return nullptr;
  }
  for (const HiiForm& form : Current().set().forms) {
    if (form.id == place_.forms.back()) {
      return &form;
    }
  }
  return nullptr;
}

// Built anew for each use, because a changed value can grey out or suppress other statements.
// place_.line is an index into this list, not a screen row.
std::vector<const HiiStatement*> FormBrowserService::Selectable() {
  std::vector<const HiiStatement*> out;
  const HiiForm* form = ShownForm();
  if (form == nullptr) {
    return out;
  }
  FormSetCopies& copies = Current();
  const FormView view(copies.list(), copies.set(), lang_, [&copies](const HiiVarstore& s) { return copies.Bytes(s); });
  for (const FormView::Line& line : view.Lines(*form)) {
    if (!line.greyed && CanSelect(*line.statement)) {
      out.push_back(line.statement);
    }
  }
  return out;
}

void FormBrowserService::Draw() {
  const HiiForm* form = ShownForm();
  if (form == nullptr) {
    return;
  }
  FormSetCopies& copies = Current();
  const FormView view(copies.list(), copies.set(), lang_, [&copies](const HiiVarstore& s) { return copies.Bytes(s); });
  std::vector<std::string> frame;
  std::string tabs;
  for (size_t i = 0; i < sets_.size(); ++i) {
    // A title needs no stored values, so pages not yet loaded can be named without asking their
    // drivers.
    const FormView tab(sets_[i]->list(), sets_[i]->set(), lang_, [](const HiiVarstore&) { return std::nullopt; });
    const std::string title = tab.Text(sets_[i]->set().title);
    tabs += i == place_.set ? "[" + title + "]" : " " + title + " ";
  }
  frame.push_back(tabs);
  frame.push_back(std::string(kColumns, '-'));
  frame.push_back("  " + view.Text(form->title));
  const std::vector<const HiiStatement*> selectable = Selectable();
  // The list may have become shorter since the last key, so the selection is pulled back to its
  // last entry.
  place_.line = selectable.empty() ? 0 : std::min(place_.line, selectable.size() - 1);
  const HiiStatement* selected = selectable.empty() ? nullptr : selectable[place_.line];
  const std::vector<FormView::Line> lines = view.Lines(*form);
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].statement == selected) {
      // A statement may take several lines; the last one counts, so that scrolling brings its end
      // into view.
      at = i;
    }
  }
  const size_t first = at >= kPageRows ? at - kPageRows + 1 : 0;
  for (size_t i = first; i < lines.size() && i < first + kPageRows; ++i) {
    std::string text = lines[i].text + (lines[i].greyed ? "  (greyed out)" : "");
    if (lines[i].statement == selected && !text.empty()) {
      // The mark replaces the first character, so the text does not move when the selection does.
      text[0] = '>';
    }
    frame.push_back(FormView::TrimRight(text));
  }
  // Fills short forms up to 22 rows, which keeps the help and key lines in the same place on every
  // form.
  while (frame.size() < 3 + kPageRows) {
    frame.push_back("");
  }
  frame.push_back(std::string(kColumns, '-'));
  frame.push_back(selected == nullptr ? "" : view.Text(selected->help));
  frame.push_back("Up/Down Select  Left/Right Page  Enter Change  Esc Back  F9 Defaults  F10 Save");
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = machine_->SystemTable()->ConOut;
  if (out != nullptr) {
    out->ClearScreen(out);
  }
  std::string summary;
  for (size_t row = 0; row < frame.size(); ++row) {
    // Stops one column short, since a character in the last column would move the cursor on and
    // could scroll the screen from the bottom row.
    frame[row] = Fit(frame[row], kColumns - 1);
    if (out != nullptr && !frame[row].empty()) {
      out->SetCursorPosition(out, 0, row);
      if (auto text = zktools::Utf8ToUtf16(frame[row], false)) {
        out->OutputString(out, reinterpret_cast<CHAR16*>(text->data()));
      }
    }
    summary += (row ? "\n" : "") + frame[row];
  }
  session_.frame = frame;
  Note(summary, {{"screen", "1"},
                 {"form-set", view.Text(copies.set().title)},
                 {"form", FormHex(form->id)},
                 {"selected", selected == nullptr ? "" : view.Text(selected->prompt)}});
}

// A form id of 0, or one the form set does not have, opens the first form.
void FormBrowserService::EnterSet(size_t index, EFI_FORM_ID form) {
  // The old page's handlers are called while place_ still points to them; after the next line they
  // could not be found.
  if (!place_.forms.empty() && index != place_.set) {
    FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  }
  place_ = {};
  place_.set = index;
  // Needed before the callbacks below, which read the questions' values from the copies.
  Current().Load();
  const auto& forms = Current().set().forms;
  EFI_FORM_ID shown = forms.empty() ? 0 : forms.front().id;
  for (const HiiForm& f : forms) {
    if (form != 0 && f.id == form) {
      shown = form;
    }
  }
  place_.forms = {shown};
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
}

// FORM_CLOSE goes to the old form, so it has to be sent before the new id is pushed. The id must
// belong to the current form set, as Activate checks.
void FormBrowserService::ShowForm(EFI_FORM_ID form) {
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  place_.forms.push_back(form);
  place_.line = 0;
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
}

// The stack must hold at least two forms, which HandleKey tests, so that one is left to return to.
void FormBrowserService::LeaveForm() {
  FormCallbacks(EFI_BROWSER_ACTION_FORM_CLOSE);
  place_.forms.pop_back();
  place_.line = 0;
  FormCallbacks(EFI_BROWSER_ACTION_FORM_OPEN);
  FormCallbacks(EFI_BROWSER_ACTION_RETRIEVE);
}

// Calls the handler of each question on the shown form that wants callbacks. A question without
// storage is passed as 0.
void FormBrowserService::FormCallbacks(EFI_BROWSER_ACTION action) {
  const HiiForm* form = ShownForm();
  if (form == nullptr) {
    return;
  }
  for (const HiiStatement& s : form->statements) {
    if (HasCallback(s)) {
      uint64_t value = 0;
      Current().Read(s, &value);
      Callback(action, s, value);
    }
  }
}

// Returns the handler's status to the caller and leaves its request in the session flags. Without
// a Config Access it returns EFI_UNSUPPORTED, which Change takes as no objection.
EFI_STATUS FormBrowserService::Callback(EFI_BROWSER_ACTION action, const HiiStatement& q, uint64_t value) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Current().access();
  if (access == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Zeroed first: actions, references, strings and passwords pass only their type, with no value
  // in it.
  EFI_IFR_TYPE_VALUE v{};
  UINT8 type = EFI_IFR_TYPE_UNDEFINED;
  switch (q.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      type = EFI_IFR_TYPE_BOOLEAN;
      v.b = value != 0;
      break;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      type = q.width == 1 ? EFI_IFR_TYPE_NUM_SIZE_8
             : q.width == 2 ? EFI_IFR_TYPE_NUM_SIZE_16
             : q.width == 4 ? EFI_IFR_TYPE_NUM_SIZE_32
                            : EFI_IFR_TYPE_NUM_SIZE_64;
      // Writing the widest member also fills the narrow ones, as the union's low bytes come first
      // on a little-endian machine.
      v.u64 = value;
      break;
    case EFI_IFR_ACTION_OP: type = EFI_IFR_TYPE_ACTION; break;
    case EFI_IFR_REF_OP: type = EFI_IFR_TYPE_REF; break;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: type = EFI_IFR_TYPE_STRING; break;
    default: break;
  }
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // What the handler writes into the value is not read back; only its status and request count.
  const EFI_STATUS status = access->Callback(access, action, q.id, type, &v, &request);
  Note(std::string("callback ") + ActionName(action) + " question " + Hex(q.id) + " -> " + StatusText(status),
       {{"action", ActionName(action)}, {"question", Hex(q.id)}, {"status", StatusText(status)},
        {"request", std::to_string(request)}});
  // The request is followed whatever the status. Saving and leaving are only marked, because the
  // handler may have been called in the middle of a change.
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_RESET: resetNow_ = true; break;
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT: saveNow_ = true; break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT: leave_ = true; break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT: saveNow_ = leave_ = true; break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      // A discard happens at once and affects only the current page.
      Current().Discard();
      leave_ = true;
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY: saveNow_ = true; break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD: Current().Discard(); break;
    default: break;
  }
  return status;
}

// Asks the handler first, so a refusal leaves the copy untouched. EFI_UNSUPPORTED is no refusal:
// the handler just does not care about this action. CHANGED follows the write, so the handler
// finds the new value in the copy.
void FormBrowserService::Change(const HiiStatement& q, uint64_t value) {
  if (HasCallback(q)) {
    const EFI_STATUS status = Callback(EFI_BROWSER_ACTION_CHANGING, q, value);
    if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
      return;  // the handler refused the change
    }
  }
  Current().Write(q, value);
  if (HasCallback(q)) {
    Callback(EFI_BROWSER_ACTION_CHANGED, q, value);
  }
}

void FormBrowserService::Activate(const HiiStatement& q) {
  FormSetCopies& copies = Current();
  const FormView view(copies.list(), copies.set(), lang_, [&copies](const HiiVarstore& s) { return copies.Bytes(s); });
  uint64_t value = view.Value(q);
  switch (q.opcode) {
    case EFI_IFR_REF_OP:
      // The handler runs before the new form opens and can still prevent it by asking to leave.
      if (HasCallback(q)) {
        Callback(EFI_BROWSER_ACTION_CHANGING, q, 0);
        Callback(EFI_BROWSER_ACTION_CHANGED, q, 0);
      }
      for (const HiiForm& form : copies.set().forms) {
        // A reference without a target, or to a form the set does not have, does nothing beyond
        // its callbacks.
        if (q.target != 0 && form.id == q.target && !leave_) {
          ShowForm(q.target);
          break;
        }
      }
      break;
    // A password is not asked for here; like an action, it only triggers the handler with value 0.
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_PASSWORD_OP:
      if (HasCallback(q)) {
        Callback(EFI_BROWSER_ACTION_CHANGING, q, 0);
        Callback(EFI_BROWSER_ACTION_CHANGED, q, 0);
      }
      break;
    // Any non-zero value counts as ticked and becomes 0.
    case EFI_IFR_CHECKBOX_OP: Change(q, value != 0 ? 0 : 1); break;
    case EFI_IFR_ONE_OF_OP: {
      std::vector<std::string> options;
      size_t current = 0;
      for (size_t i = 0; i < q.options.size(); ++i) {
        options.push_back(view.Text(q.options[i].text));
        // If the stored value matches no option, the first one stays preselected.
        current = q.options[i].value == value ? i : current;
      }
      if (auto chosen = AskChoice(view.Text(q.prompt), {}, options, current)) {
        // Runs even when the same option is chosen again, so the handler is called in that case
        // too.
        Change(q, q.options[*chosen].value);
      }
      break;
    }
    case EFI_IFR_NUMERIC_OP: {
      const std::string range = std::to_string(q.minimum) + " to " + std::to_string(q.maximum);
      // Twenty characters are enough for the largest 64-bit number, 18446744073709551615.
      if (auto text = AskText(view.Text(q.prompt), {"A number from " + range}, 20, false)) {
        const std::string digits = Ucs2ToUtf8(*text);
        char* end = nullptr;
        const unsigned long long number = std::strtoull(digits.c_str(), &end, 10);
        // Parsing must reach the end of the text, so 12x is refused as well as an empty entry. The
        // stored value then stays as it was.
        if (digits.empty() || *end != 0 || number < q.minimum || number > q.maximum) {
          AskChoice("Invalid Value", {digits + " is not a number from " + range}, {"OK"}, 0);
        } else {
          Change(q, number);
        }
      }
      break;
    }
    case EFI_IFR_STRING_OP: {
      VarstoreCopy* copy = copies.Find(q.varstore);
      // The width is in bytes and a character takes two. A width of 40 gives room for 20, of which
      // one is kept for the terminator, so 19 can be typed.
      const size_t room = q.width / 2;
      if (copy == nullptr || room == 0 || size_t{q.offset} + q.width > copy->bytes.size()) {
        break;
      }
      if (auto text = AskText(view.Text(q.prompt), {}, room - 1, false)) {
        // Any status but success stops the change here, EFI_UNSUPPORTED included, unlike in
        // Change.
        if (HasCallback(q) && Callback(EFI_BROWSER_ACTION_CHANGING, q, 0) != EFI_SUCCESS) {
          break;
        }
        // Clears the whole field first, so a shorter text leaves nothing of the old one behind and
        // is terminated.
        std::fill(copy->bytes.begin() + q.offset, copy->bytes.begin() + q.offset + q.width, 0);
        for (size_t i = 0; i < text->size(); ++i) {
          // Low byte first: 0x0141 is stored as 41 01.
          copy->bytes[q.offset + 2 * i] = static_cast<uint8_t>((*text)[i]);
          copy->bytes[q.offset + 2 * i + 1] = static_cast<uint8_t>((*text)[i] >> 8);
        }
        if (HasCallback(q)) {
          Callback(EFI_BROWSER_ACTION_CHANGED, q, 0);
        }
      }
      break;
    }
    default: break;
  }
}

// Runs one key to its end, including any dialog and callbacks it leads to, and then carries out a
// save that a handler asked for.
void FormBrowserService::HandleKey(const EFI_INPUT_KEY& key) {
  const std::vector<const HiiStatement*> selectable = Selectable();
  if (key.ScanCode == SCAN_UP) {
    place_.line = place_.line == 0 ? 0 : place_.line - 1;
  } else if (key.ScanCode == SCAN_DOWN) {
    place_.line = selectable.empty() ? 0 : std::min(place_.line + 1, selectable.size() - 1);
  } else if ((key.ScanCode == SCAN_LEFT || key.ScanCode == SCAN_RIGHT) && place_.forms.size() == 1 &&
             sets_.size() > 1) {
    const size_t n = sets_.size();
    // Wraps around at both ends, and only from a page's first form. Adding n - 1 avoids an
    // unsigned underflow: with 4 pages, Left on page 0 gives 3.
    EnterSet(key.ScanCode == SCAN_RIGHT ? (place_.set + 1) % n : (place_.set + n - 1) % n, 0);
  } else if (key.ScanCode == SCAN_NULL && key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
    if (!selectable.empty()) {
      Activate(*selectable[std::min(place_.line, selectable.size() - 1)]);
    }
  } else if (key.ScanCode == SCAN_ESC) {
    if (place_.forms.size() > 1) {
      LeaveForm();
    } else if (AskChoice("Exit", {"Exit Discarding Changes?"}, {"Yes", "No"}, 0) == 0) {
      // Covers all pages, since a handler can change the varstores of a page that was never shown.
      for (auto& set : sets_) {
        set->Discard();
      }
      leave_ = true;
    }
  } else if (key.ScanCode == kScanF9) {
    // A cancelled dialog gives nullopt, which does not equal 0, so Esc counts as No.
    if (AskChoice("Load Defaults", {"Load the default settings?"}, {"Yes", "No"}, 0) == 0) {
      LoadDefaults();
    }
  } else if (key.ScanCode == kScanF10) {
    if (AskChoice("Save", {"Save Changes and Exit?"}, {"Yes", "No"}, 0) == 0) {
      SaveAndExit();
    }
  }
  // Handled here, once the handlers have returned. After a save in this session the request is
  // ignored, so a SUBMITTED handler that asks for another save does not start one.
  if (saveNow_ && !session_.saved) {
    saveNow_ = false;
    SaveAndExit();
  }
}

// Affects the current page only. All defaults are written before the first callback, so each
// handler sees the complete set.
void FormBrowserService::LoadDefaults() {
  FormSetCopies& copies = Current();
  copies.LoadDefaults();
  for (const HiiForm& form : copies.set().forms) {
    for (const HiiStatement& s : form.statements) {
      if (HasCallback(s)) {
        uint64_t value = 0;
        copies.Read(s, &value);
        Callback(EFI_BROWSER_ACTION_DEFAULT_STANDARD, s, value);
      }
    }
  }
  Note("defaults loaded", {{"form-set", std::to_string(place_.set)}});
}

// Saves without asking the user. The session stays open afterwards, so CloseSession still has to
// follow.
bool FormBrowserService::SaveChanges() {
  if (!running_) {
    return false;
  }
  SaveAndExit();
  return true;
}

// Saves every loaded page, tells the handlers of those that sent something, and marks the session
// to end.
void FormBrowserService::SaveAndExit() {
  const size_t shown = place_.set;
  for (size_t i = 0; i < sets_.size(); ++i) {
    FormSetCopies& copies = *sets_[i];
    // A page that was never loaded has no copies and so nothing to save.
    if (!copies.loaded()) {
      continue;
    }
    const size_t before = session_.routed.size();
    copies.Save(&session_.routed);
    // No new name in the list means that nothing on this page had changed, and its handlers get no
    // SUBMITTED.
    if (session_.routed.size() == before) {
      continue;
    }
    place_.set = i;  // the callbacks go to this form set's Config Access
    for (const HiiForm& form : copies.set().forms) {
      for (const HiiStatement& s : form.statements) {
        if (HasCallback(s)) {
          uint64_t value = 0;
          copies.Read(s, &value);
          Callback(EFI_BROWSER_ACTION_SUBMITTED, s, value);
        }
      }
    }
  }
  // Back to the page on screen, whose form CloseSession will close.
  place_.set = shown;
  // Without a changed varstore the session counts as not saved, and Run then leaves without a
  // reset.
  session_.saved = !session_.routed.empty();
  leave_ = true;
}

// Returns the index of the chosen button, or nullopt when the user presses Esc or no more keys
// come.
std::optional<size_t> FormBrowserService::AskChoice(const std::string& title, const std::vector<std::string>& lines,
                                                    const std::vector<std::string>& buttons, size_t preselected) {
  if (buttons.empty()) {
    return std::nullopt;
  }
  size_t chosen = std::min(preselected, buttons.size() - 1);
  const bool list = buttons.size() > 3;  // option lists go down the box, buttons across it
  // The box is recorded anew for each key, so the trace shows how the selection moved.
  for (;;) {
    DialogView view;
    view.title = title;
    view.lines = lines;
    if (list) {
      for (size_t i = 0; i < buttons.size(); ++i) {
        view.lines.push_back((i == chosen ? "> " : "  ") + buttons[i]);
      }
    } else {
      view.buttons = buttons;
      view.preselected = static_cast<int>(chosen);
    }
    machine_->trace().Record(
        {0,
         0,
         0,
         TraceKind::Dialog,
         "form-browser",
         RenderDialog(view),
         {{"title", title}, {"buttons", Join(buttons, "|")}, {"default", std::to_string(chosen)}}});
    std::optional<EFI_INPUT_KEY> key = NextKey();
    if (!key || key->ScanCode == SCAN_ESC) {
      return std::nullopt;
    }
    if (key->ScanCode == SCAN_NULL && key->UnicodeChar == CHAR_CARRIAGE_RETURN) {
      return chosen;
    }
    if (key->ScanCode == SCAN_UP || key->ScanCode == SCAN_LEFT) {
      // The selection stops at both ends instead of wrapping around.
      chosen = chosen == 0 ? 0 : chosen - 1;
    } else if (key->ScanCode == SCAN_DOWN || key->ScanCode == SCAN_RIGHT || key->UnicodeChar == CHAR_TAB) {
      chosen = std::min(chosen + 1, buttons.size() - 1);
    }
  }
}

// Enter on an empty line gives an empty text, which is not the same as the nullopt of a cancelled
// dialog.
std::optional<std::u16string> FormBrowserService::AskText(const std::string& title,
                                                          const std::vector<std::string>& lines, size_t maxLength,
                                                          bool masked) {
  std::u16string entered;
  for (;;) {
    DialogView view;
    view.title = title;
    view.lines = lines;
    // Masked input shows as asterisks, so what was typed does not get into the trace.
    view.prompt = "[" + (masked ? std::string(entered.size(), '*') : Ucs2ToUtf8(entered)) + "]";
    machine_->trace().Record({0, 0, 0, TraceKind::Dialog, "form-browser", RenderDialog(view), {{"title", title}}});
    std::optional<EFI_INPUT_KEY> key = NextKey();
    if (!key || key->ScanCode == SCAN_ESC) {
      return std::nullopt;
    }
    // Arrow and function keys carry no character and are ignored.
    if (key->ScanCode != SCAN_NULL) {
      continue;
    }
    if (key->UnicodeChar == CHAR_CARRIAGE_RETURN) {
      return entered;
    }
    if (key->UnicodeChar == CHAR_BACKSPACE) {
      if (!entered.empty()) {
        entered.pop_back();
      }
    } else if (key->UnicodeChar >= 0x20 && entered.size() < maxLength) {
      // Reached only by printable characters while there is room; further typing is dropped
      // without a message.
      entered += key->UnicodeChar;
    }
  }
}

// Lets a handler read or replace the browser's copy of a varstore during a session. Replacing
// leaves the saved state alone, so the new content counts as a change and goes to the driver with
// the next save.
EFI_STATUS FormBrowserService::BrowserCallback(UINTN* size, CHAR16* data, BOOLEAN retrieve, const EFI_GUID* guid,
                                               const CHAR16* name) {
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!running_ || place_.forms.empty()) {
    return EFI_NOT_FOUND;  // no form set is open
  }
  // A missing name matches nothing, while a missing guid leaves the match to the name.
  VarstoreCopy* copy = name == nullptr ? nullptr : FindCopy(guid, std::u16string(reinterpret_cast<const char16_t*>(name)));
  if (copy == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (retrieve) {
    const std::u16string text = ConfigResponse(copy->store->guid, Wide(copy->store->name), copy->bytes);
    // The size is counted in characters, not bytes, and includes the terminator: a text of 30
    // needs 31.
    const UINTN needed = text.size() + 1;
    // A null buffer is treated as too small, so a handler can ask for the size first.
    if (data == nullptr || *size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, text.c_str(), needed * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string text(reinterpret_cast<const char16_t*>(data));
  size_t from = 0;
  // The header is optional; without one the elements are read from the start of the text.
  if (auto header = ParseConfigHeaderText(text)) {
    from = header->end;
  }
  size_t failedAt = 0;
  const std::vector<ConfigElement> elements = ParseConfigElements(text, from, &failedAt);
  // Parsing must have reached the end of the text, so trailing text that is not an element refuses
  // the whole call.
  if (failedAt != text.size()) {
    return EFI_INVALID_PARAMETER;
  }
  // All elements are checked before any is copied, so a bad one leaves the copy as it was.
  for (const ConfigElement& e : elements) {
    if (!e.value || e.offset + e.width > copy->bytes.size()) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const ConfigElement& e : elements) {
    std::copy(e.value->begin(), e.value->end(), copy->bytes.begin() + static_cast<std::ptrdiff_t>(e.offset));
  }
  Note("browser copy of " + copy->store->name + " replaced by a handler", {{"varstore", copy->store->name}});
  return EFI_SUCCESS;
}

ZKEMU_REGISTER_SERVICE("form-browser", FormBrowserService);

}  // namespace zkemu
