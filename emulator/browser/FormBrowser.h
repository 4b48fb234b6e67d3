// form-browser: the firmware's form browser and setup utility (EFI_FORM_BROWSER2_PROTOCOL). It
// shows the registered form sets as tabs of one text screen and lets the user drive them with
// keys from ConIn (scripted, or typed on the terminal when the console has a key source):
//
//   up/down      select a line            left/right   the previous or next form set
//   enter        open a link, change the value (option list, checkbox, number or text entry),
//                run an action
//   esc          back to the parent form; on a form set's first form, leave without saving
//   f9           load the standard defaults    f10   save every change and leave
//
// It sends the browser actions of UEFI 2.x section 35.5 to each form set's Config Access
// Callback for the questions that carry the callback flag: FORM_OPEN and RETRIEVE when a form
// is shown, FORM_CLOSE when it is left, CHANGING and CHANGED around a change, SUBMITTED after a
// save, DEFAULT_STANDARD with F9; and honours the action request a handler returns (reset,
// submit, exit, form submit/discard). Saving routes every changed varstore copy through
// RouteConfig, then resets the machine, as setup utilities do after "save and exit".
//
// A session ends when the user leaves setup or the keys run out (the page stays as left).
// Frames are recorded as kind "browser" (summary: the screen), option lists and confirmations
// as kind "dialog"; callbacks and routes as kind "browser" with their statuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/browser/BrowserStore.h"
#include "emulator/core/Service.h"
#include "platform/uefi/protocol/FormBrowser2.h"
#include "platform/uefi/SimpleText.h"

namespace zkemu {

class FormBrowserService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x5753524246454B5AULL;  // "ZKEFBRSW"

  void Install(Machine& machine) override;
  void EndBoot(Machine& machine) override;
  ~FormBrowserService() override;

  // The browser of the boot now running; null when none is installed.
  static FormBrowserService* Active();

  // Enters setup on every registered form set with a Config Access, as the boot manager does
  // when the user asks for setup. Returns when the user leaves or the keys run out; a save ends
  // the boot in a reset.
  void RunSetup();

  // For the maker's exit service: routes every changed copy through Config Access, as F10 does,
  // and ends the session; false when no session runs.
  bool SaveChanges();

  // A session without keys, for tests and drivers that need the browser open: opens the form
  // set of guid as the first page (FORM_OPEN and RETRIEVE sent), until CloseSession. False when
  // no registered form set has that GUID.
  bool OpenSession(const EFI_GUID& formSet);
  void CloseSession();
  // The browser's copy of a varstore in the open session (the shown form set's first, then any
  // other loaded one); null when none.
  const VarstoreCopy* Copy(const EFI_GUID& guid, const std::u16string& name);

  // What the last session did.
  struct Session {
    bool ran = false;
    bool saved = false;
    std::vector<std::string> routed;  // Varstores handed to RouteConfig, in order.
    std::vector<std::string> frame;   // The last screen drawn.
  };
  const Session& session() const { return session_; }

  // Dialogs over the page, for the browser itself and the dialog stand-ins it shows: a framed
  // box with buttons (the chosen index; nullopt on Escape or when the keys ran out), and a
  // typed entry of at most maxLength characters (masked shows '*'; nullopt on Escape).
  std::optional<size_t> AskChoice(const std::string& title, const std::vector<std::string>& lines,
                                  const std::vector<std::string>& buttons, size_t preselected);
  std::optional<std::u16string> AskText(const std::string& title, const std::vector<std::string>& lines,
                                        size_t maxLength, bool masked);

  // EFI_FORM_BROWSER2_PROTOCOL.
  EFI_STATUS SendForm(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* formSetGuid, EFI_FORM_ID formId,
                      EFI_BROWSER_ACTION_REQUEST* actionRequest);
  EFI_STATUS BrowserCallback(UINTN* size, CHAR16* data, BOOLEAN retrieve, const EFI_GUID* guid, const CHAR16* name);

 private:
  struct Place {
    size_t set = 0;
    std::vector<EFI_FORM_ID> forms;  // The path of forms, the shown one last.
    size_t line = 0;                 // Index among the selectable lines.
  };
  std::vector<std::unique_ptr<FormSetCopies>> RegisteredSets();
  void Begin(std::vector<std::unique_ptr<FormSetCopies>> sets, size_t startSet, EFI_FORM_ID startForm);
  void Run(std::vector<std::unique_ptr<FormSetCopies>> sets, size_t startSet, EFI_FORM_ID startForm);
  VarstoreCopy* FindCopy(const EFI_GUID* guid, const std::u16string& name);
  std::optional<EFI_INPUT_KEY> NextKey();
  FormSetCopies& Current() { return *sets_[place_.set]; }
  const HiiForm* ShownForm();
  std::vector<const HiiStatement*> Selectable();
  void Draw();
  void EnterSet(size_t index, EFI_FORM_ID form);
  void ShowForm(EFI_FORM_ID form);
  void LeaveForm();
  void Activate(const HiiStatement& q);
  void Change(const HiiStatement& q, uint64_t value);
  EFI_STATUS Callback(EFI_BROWSER_ACTION action, const HiiStatement& q, uint64_t value);
  void FormCallbacks(EFI_BROWSER_ACTION action);
  void HandleKey(const EFI_INPUT_KEY& key);
  void LoadDefaults();
  void SaveAndExit();
  void Note(const std::string& summary, std::map<std::string, std::string> fields = {});

  InterfaceBlock<FormBrowserService, EFI_FORM_BROWSER2_PROTOCOL> block_{};
  Machine* machine_ = nullptr;
  std::string lang_;
  std::vector<std::unique_ptr<FormSetCopies>> sets_;
  Place place_;
  bool running_ = false;
  bool leave_ = false;      // The user (or a handler) left setup.
  bool saveNow_ = false;    // A handler asked for a submit.
  bool resetNow_ = false;   // A handler asked for a reset.
  Session session_;
};

}  // namespace zkemu
