// The confirmation prompt, the display claim, the download service's status texts and the
// drawing of the framed boxes every display service shows.
#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/TextColumns.h"
#include "emulator/dialog/DisplayServices.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/Status.h"

namespace zkemu {

namespace {

// Emulates a confirmation prompt, a display claim and a download status lookup, and renders the
// framed boxes for dialog records. Each Install fills a table of free functions and sets the
// global pointer through which they reach the service or machine. The prompts record their box
// first, then read pending console keys; if those settle nothing, one assumes an accepted key and
// the other takes a scripted answer. Claims keep and record an owner GUID, and status texts go to
// driver pool memory.
ConfirmationPromptService* gPrompt = nullptr;
DisplayClaimService* gClaim = nullptr;

// Two of these columns are the blanks beside the text, so Wrap gets 74. The title and the button
// row are not wrapped and can make a box wider.
constexpr size_t kBoxWidth = 76;  // inside the frame

// Cuts a UTF-8 text into rows of at most width columns, at spaces where it can; \r\n and \n
// end a row.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
  std::vector<std::string> rows;
  // With every \r removed, \n is the only row end left to search for; a lone \r vanishes without
  // ending a row.
  std::string clean;
  for (char c : text) {
    if (c != '\r')
      clean += c;
  }
  size_t start = 0;
  while (true) {
    const size_t end = clean.find('\n', start);
    std::string para = clean.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty paragraph still takes a row, so blank lines survive: "a\n\nb" gives three rows and
    // an empty text gives one.
    if (para.empty()) {
      rows.push_back("");
    }
    while (!para.empty()) {
      if (TextColumns(para) <= width) {
        rows.push_back(para);
        break;
      }
      // Byte offset of the first character that would go past width (at least one per row).
      size_t cut = 0;
      // cut moves by whole code points, so no character is split. For "hello world" at width 5,
      // the sixth column is too many and cut stops at byte 5. Without the cut > 0 test, a
      // character wider than the row would give an empty row again and again, and the outer loop
      // would not end.
      for (size_t columns = 0, next = 0; cut < para.size(); cut = next) {
        next = cut;
        columns += CodePointColumns(NextCodePoint(para, &next));
        if (columns > width && cut > 0) {
          break;
        }
      }
      // rfind includes position cut itself, so a word that exactly fills the row stays whole: the
      // space at byte 5 ends "hello". A space at byte 0 is passed over because it would give an
      // empty row.
      const size_t space = para.rfind(' ', cut);
      const size_t at = space != std::string::npos && space > 0 ? space : cut;
      rows.push_back(para.substr(0, at));
      // Drops the one space that the row break replaces. After a cut inside a word nothing is
      // dropped: "abcdefgh" at width 5 gives "abcde" and "fgh".
      para = para.substr(at + (at == space ? 1 : 0));
    }
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return rows;
}

// Pads by displayed columns so that the right edge lines up. min keeps the unsigned subtraction
// from wrapping: text wider than width comes back unchanged.
std::string Pad(const std::string& s, size_t width) {
  return s + std::string(width - std::min(width, TextColumns(s)), ' ');
}

EFI_STATUS EFIAPI WaitForKeyEntry(const CHAR16* title, const CHAR16* const* lines, UINTN count,
                                  const EFI_INPUT_KEY* keys, UINTN keyCount, UINT8 arg5, UINT64 arg6, VOID* output,
                                  UINT8 arg8) {
  return gPrompt == nullptr ? EFI_NOT_READY
                            : gPrompt->WaitForKey(title, lines, count, keys, keyCount, arg5, arg6, output, arg8);
}
EFI_STATUS EFIAPI PromptForCodeEntry(const CHAR16* title, const CHAR16* const* lines, UINTN count, const CHAR16* prompt,
                                     UINT64 digits, UINT8 arg5, UINT32 arg6, UINT64 context, UINT8 flag, UINT8 arg9) {
  return gPrompt == nullptr
             ? EFI_NOT_READY
             : gPrompt->PromptForCode(title, lines, count, prompt, digits, arg5, arg6, context, flag, arg9);
}
EFI_STATUS EFIAPI ClaimEntry(const EFI_GUID* owner) { return gClaim == nullptr ? EFI_NOT_READY : gClaim->Claim(owner); }
EFI_STATUS EFIAPI ReleaseEntry(const EFI_GUID* owner) {
  return gClaim == nullptr ? EFI_NOT_READY : gClaim->Release(owner);
}

void Record(Machine& machine, TraceKind kind, const std::string& source, const std::string& summary,
            std::map<std::string, std::string> fields) {
  machine.trace().Record({.kind = kind, .source = source, .summary = summary, .fields = std::move(fields)});
}

}  // namespace

// Collects the body rows first and frames them afterwards, because the frame's width depends on
// the widest row. Each optional part that is present starts with a blank row. The result has no
// final newline.
std::string RenderDialog(const DialogView& view) {
  std::vector<std::string> body;
  for (const std::string& line : view.lines) {
    for (const std::string& row : Wrap(line, kBoxWidth - 2))
      body.push_back(row);
  }
  if (!view.prompt.empty()) {
    body.push_back("");
    for (const std::string& row : Wrap(view.prompt, kBoxWidth - 2))
      body.push_back(row);
  }
  if (view.percent) {
    // Integer division rounds down: 33 percent gives 16 of 50 marks. percent must not exceed 100,
    // since 50 - filled is unsigned and would wrap.
    const size_t filled = *view.percent * 50 / 100;
    body.push_back("");
    body.push_back("[" + std::string(filled, '#') + std::string(50 - filled, '-') + "] " +
                   std::to_string(*view.percent) + "%");
  }
  if (!view.buttons.empty()) {
    std::string row;
    for (size_t i = 0; i < view.buttons.size(); ++i) {
      // Buttons Yes and No with preselected 0 give ">[ Yes ]<  [ No ]"; an index outside the list
      // marks none.
      const bool chosen = static_cast<int>(i) == view.preselected;
      row += (i ? "  " : "") + std::string(chosen ? ">[ " : "[ ") + view.buttons[i] + (chosen ? " ]<" : " ]");
    }
    body.push_back("");
    body.push_back(row);
  }
  if (view.countdown) {
    body.push_back("");
    body.push_back("Time remaining: " + std::to_string(*view.countdown) + " s");
  }
  // The title needs a space and at least one dash on each side, hence 4; body rows need only their
  // two blanks.
  size_t inner = TextColumns(view.title) + 4;
  for (const std::string& row : body)
    inner = std::max(inner, TextColumns(row) + 2);
  inner = std::max<size_t>(inner, 40);
  const std::string title = " " + view.title + " ";
  // An odd remainder goes to the right: "Warning" takes 9 columns with its spaces, so an inner
  // width of 40 leaves 15 dashes on the left and 16 on the right.
  const size_t left = (inner - std::min(inner, TextColumns(title))) / 2;
  std::string out = "+" + std::string(left, '-') + title +
                    std::string(inner - left - std::min(inner, TextColumns(title)), '-') + "+\n";
  for (const std::string& row : body) {
    out += "| " + Pad(row, inner - 2) + " |\n";
  }
  out += "+" + std::string(inner, '-') + "+";
  return out;
}

// ---- Confirmation prompt ----

void ConfirmationPromptService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"answers", "when-empty", "seed"}, "confirmation-prompt");
  if (!s || s.IsNull()) {
    return;
  }
  script_ = ReadAnswers(s["answers"], {"code", "escape", "default"}, {"digits", "status"});
  answers_.assign(script_.begin(), script_.end());
  seed_ = UintOr(s, "seed", 1);
  if (s["when-empty"]) {
    const std::string w = ReadString(s["when-empty"]);
    if (w != "code" && w != "escape")
      FailAt(s["when-empty"], "when-empty is code or escape");
    whenEmpty_ = w == "code" ? DialogAnswer::Kind::Code : DialogAnswer::Kind::Escape;
  }
  // A fixed seed makes the codes, and so the trace, repeatable. Install does not seed again, so
  // later prompts continue the same sequence.
  random_.seed(seed_);
}

void ConfirmationPromptService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = 0x54504D4F52504B5AULL;
  block_.owner = this;
  block_.table.WaitForKey = WaitForKeyEntry;
  block_.table.PromptForCode = PromptForCodeEntry;
  gPrompt = this;
  handle_ = nullptr;
  machine.InstallProtocol(&handle_, gConfirmationPromptProtocolGuid, &block_.table);
}

// What the boot installed stays callable after it (tests call it); Install rebinds.
void ConfirmationPromptService::EndBoot(Machine&) {}

// Reads console keys until one matches or none is left. Both endings return EFI_SUCCESS and only
// the recorded answer tells them apart, so a scenario without keys does not hang here.
EFI_STATUS ConfirmationPromptService::WaitForKey(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount,
                                                 const EFI_INPUT_KEY* keys, UINTN keyCount, UINT8 arg5, UINT64 arg6,
                                                 VOID* output, UINT8 arg8) {
  if (machine_ == nullptr)
    return EFI_NOT_READY;
  if (!RequireWaitLevel(*machine_, "WaitForKey")) {
    return EFI_DEVICE_ERROR;
  }
  if (lines == nullptr || keys == nullptr || keyCount == 0) {
    machine_->Fault("WaitForKey: no lines or no accepted keys");
    return EFI_INVALID_PARAMETER;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  for (UINTN i = 0; i < lineCount; ++i)
    view.lines.push_back(Ucs2ToUtf8(lines[i]));
  Record(*machine_, TraceKind::Dialog, "confirmation-prompt", RenderDialog(view),
         {{"operation", "WaitForKey"}, {"title", view.title}, {"lines", Join(view.lines, "\n")}});
  // Keys typed on the console that are not accepted are read and ignored; without one that is
  // accepted, the user presses the first accepted key.
  std::string how = "pressed the accepted key";
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = machine_->SystemTable()->ConIn;
  EFI_INPUT_KEY key;
  while (in != nullptr && !EFI_ERROR(in->ReadKeyStroke(in, &key))) {
    bool accepted = false;
    for (UINTN i = 0; i < keyCount; ++i) {
      // Both fields must match. Special keys share UnicodeChar 0, so comparing that alone would
      // take F1 for Escape.
      accepted = accepted || (keys[i].ScanCode == key.ScanCode && keys[i].UnicodeChar == key.UnicodeChar);
    }
    if (accepted) {
      how = "typed an accepted key";
      break;
    }
  }
  (void)output;
  Record(*machine_, TraceKind::Call, "confirmation-prompt", "WaitForKey \"" + view.title + "\" -> EFI_SUCCESS",
         {{"operation", "WaitForKey"},
          {"title", view.title},
          {"lines", Join(view.lines, "\n")},
          {"keys", std::to_string(keyCount)},
          {"args", std::to_string(arg5) + "," + std::to_string(arg6) + "," + std::to_string(arg8)},
          {"answer", how},
          {"status", "EFI_SUCCESS"}});
  return EFI_SUCCESS;
}

// Shows a generated code, then takes an entry from the console or, if that did not end it, from
// the script. A wrong entry returns EFI_SECURITY_VIOLATION, a cancelled one EFI_ABORTED.
EFI_STATUS ConfirmationPromptService::PromptForCode(const CHAR16* title, const CHAR16* const* lines, UINTN lineCount,
                                                    const CHAR16* prompt, UINT64 digits, UINT8 arg5, UINT32 arg6,
                                                    UINT64 context, UINT8 flag, UINT8 arg9) {
  if (machine_ == nullptr)
    return EFI_NOT_READY;
  if (!RequireWaitLevel(*machine_, "PromptForCode")) {
    return EFI_DEVICE_ERROR;
  }
  if (title == nullptr || prompt == nullptr || lines == nullptr || digits == 0 || digits > 16) {
    machine_->Fault("PromptForCode: missing title, prompt or lines, or " + std::to_string(digits) + " digits");
    return EFI_INVALID_PARAMETER;
  }
  DialogView view;
  view.title = Ucs2ToUtf8(title);
  for (UINTN i = 0; i < lineCount; ++i) {
    // Checked while copying, before the dialog is recorded, so a missing line leaves a fault and
    // no box in the trace.
    if (lines[i] == nullptr) {
      machine_->Fault("PromptForCode: line " + std::to_string(i) + " has no text");
      return EFI_INVALID_PARAMETER;
    }
    view.lines.push_back(Ucs2ToUtf8(lines[i]));
  }
  std::string code;
  // Built digit by digit, not printed from a number, so leading zeros stay: draws 40, 7, 12 and 5
  // give "0725".
  for (UINT64 i = 0; i < digits; ++i)
    code += static_cast<char>('0' + random_() % 10);
  view.prompt = Ucs2ToUtf8(prompt) + "\n\n    Code: " + code;
  Record(*machine_, TraceKind::Dialog, "confirmation-prompt", RenderDialog(view),
         {{"operation", "PromptForCode"}, {"title", view.title}, {"lines", Join(view.lines, "\n")}, {"code", code}});

  std::string entered;
  // Only digits are accepted, but their number is not limited here: five digits for a four-digit
  // code fail at the comparison below.
  const TypedEntry typed =
      ReadTypedEntry(machine_->SystemTable()->ConIn, entered, [](CHAR16 c) { return c >= u'0' && c <= u'9'; });
  EFI_STATUS status = typed.escaped ? EFI_ABORTED : EFI_SUCCESS;
  std::string how = typed.anyKey ? "keys" : "";
  if (!typed.ended) {
    const DialogAnswer answer = TakeAnswer(answers_, whenEmpty_);
    // A scripted answer can take time on the emulated clock; it passes before the answer is
    // applied.
    if (answer.afterUs != 0)
      machine_->clock().Advance(answer.afterUs);
    if (answer.kind == DialogAnswer::Kind::Code) {
      entered = code;
      how = "typed the code";
    } else if (answer.kind == DialogAnswer::Kind::Digits) {
      entered = answer.text;
      how = "typed " + answer.text;
    } else if (answer.kind == DialogAnswer::Kind::Status) {
      status = answer.number;
      how = "fails";
    } else {
      status = EFI_ABORTED;
      how = "Escape";
    }
  }
  // Typed and scripted digits meet the same test. An abort or a scripted error skips it and keeps
  // its own status.
  if (status == EFI_SUCCESS && entered != code) {
    status = EFI_SECURITY_VIOLATION;
  }
  // Used only for the record: other codes appear there as "error", while the driver still gets the
  // exact status.
  const char* result = status == EFI_SUCCESS              ? "EFI_SUCCESS"
                       : status == EFI_ABORTED            ? "EFI_ABORTED"
                       : status == EFI_SECURITY_VIOLATION ? "EFI_SECURITY_VIOLATION"
                                                          : "error";
  Record(*machine_, TraceKind::Call, "confirmation-prompt",
         "PromptForCode \"" + view.title + "\" -> " + result + " (" + how + ")",
         {{"operation", "PromptForCode"},
          {"title", view.title},
          {"lines", Join(view.lines, "\n")},
          {"prompt", Ucs2ToUtf8(prompt)},
          {"digits", std::to_string(digits)},
          {"context", std::to_string(context)},
          {"flag", std::to_string(flag)},
          {"args", std::to_string(arg5) + "," + std::to_string(arg6) + "," + std::to_string(arg9)},
          {"answer", how},
          {"status", result}});
  return status;
}

// ---- Display claim ----

void DisplayClaimService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = 0x4D49414C43444B5AULL;
  block_.owner = this;
  block_.table.ClaimDisplay = ClaimEntry;
  block_.table.ReleaseDisplay = ReleaseEntry;
  gClaim = this;
  owner_.reset();
  handle_ = nullptr;
  machine.InstallProtocol(&handle_, gDisplayClaimProtocolGuid, &block_.table);
}

// The claim and gClaim outlive the boot; the next Install clears the owner.
void DisplayClaimService::EndBoot(Machine&) {}

EFI_STATUS DisplayClaimService::Claim(const EFI_GUID* owner) {
  if (machine_ == nullptr)
    return EFI_NOT_READY;
  if (owner == nullptr) {
    machine_->Fault("ClaimDisplay without an owner GUID");
    return EFI_INVALID_PARAMETER;
  }
  std::map<std::string, std::string> fields = {{"operation", "ClaimDisplay"}, {"owner", FormatGuid(*owner)}};
  // Must run before owner_ is overwritten, or the earlier owner would be lost. A second claim is
  // recorded, not refused, and the mark also appears when the same GUID claims twice.
  if (owner_)
    fields["already-claimed-by"] = FormatGuid(*owner_);
  owner_ = *owner;
  Record(*machine_, TraceKind::Call, "display-claim", "ClaimDisplay " + FormatGuid(*owner), std::move(fields));
  return EFI_SUCCESS;
}

EFI_STATUS DisplayClaimService::Release(const EFI_GUID* owner) {
  if (machine_ == nullptr)
    return EFI_NOT_READY;
  if (owner == nullptr) {
    machine_->Fault("ReleaseDisplay without an owner GUID");
    return EFI_INVALID_PARAMETER;
  }
  std::map<std::string, std::string> fields = {{"operation", "ReleaseDisplay"}, {"owner", FormatGuid(*owner)}};
  // owner_ is tested first because reading an empty optional is undefined. The mark covers both a
  // display nobody holds and one held under another GUID; the claim ends either way.
  if (!owner_ || !(*owner_ == *owner))
    fields["not-claimed"] = "true";
  owner_.reset();
  Record(*machine_, TraceKind::Call, "display-claim", "ReleaseDisplay " + FormatGuid(*owner), std::move(fields));
  return EFI_SUCCESS;
}

// ---- Download status texts ----

std::u16string DownloadStatusText(EFI_STATUS status) {
  switch (status) {
    case DownloadErrInvalidAddress:
      return u"The IP address is not valid.";
    case DownloadErrGatewayOutsideSubnet:
      return u"The gateway address is outside the subnet.";
    case DownloadErrAddressNotHost:
      return u"The IP address is not a host address.";
    case DownloadErrBadMask:
      return u"The subnet mask is not valid.";
    case DownloadErrGatewayNotHost:
      return u"The gateway address is not a host address.";
    case DownloadErrNoServiceBindings:
      return u"No network service bindings were found.";
    case DownloadErrNoInterface:
      return u"No network interface is available.";
    default: {
      char text[64];
      // The mask keeps the low 16 bits, so the error bit at the top is not shown: a status ending
      // in hex 1234 gives 0x1234. The text has at most 29 characters, which fits the buffer.
      std::snprintf(text, sizeof text, "Download service error 0x%llX",
                    static_cast<unsigned long long>(status & 0xFFFF));
      std::u16string out;
      for (const char* p = text; *p; ++p)
        out += static_cast<char16_t>(*p);
      return out;
    }
  }
}

namespace {
// Set by Install or by BindDownloadStatusText, so the text lookup can also run without the service
// being installed.
Machine* gDownloadMachine = nullptr;

// Fills the table slots that have no emulation: a call becomes a machine fault naming the
// operation, and the driver gets EFI_UNSUPPORTED.
EFI_STATUS Unused(const char* operation) {
  if (gDownloadMachine != nullptr) {
    gDownloadMachine->Fault(std::string("download-status: ") + operation +
                            " called; only GetStatusText is emulated by this service");
  }
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DownloadEntry(RecoveryDownloadProtocol*, const CHAR8*, VOID**, UINT64*, ProgressCallback) {
  return Unused("Download");
}
EFI_STATUS EFIAPI SetOptionEntry(RecoveryDownloadProtocol*, UINTN, const VOID*) { return Unused("SetOption"); }
EFI_STATUS EFIAPI GetOptionEntry(RecoveryDownloadProtocol*, UINTN, VOID*) { return Unused("GetOption"); }
}  // namespace

// Once the first check has passed, every return writes text: the new buffer on success, null
// otherwise, so the caller keeps no stale pointer.
EFI_STATUS EFIAPI DownloadGetStatusText(EFI_STATUS status, CHAR16** text) {
  if (text == nullptr || gDownloadMachine == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ZK_IS_DOWNLOAD_STATUS(status)) {
    *text = nullptr;
    return EFI_UNSUPPORTED;
  }
  const std::u16string s = DownloadStatusText(status);
  const std::string hex = StatusText(status);
  // The caller owns this pool buffer. The 28 characters of "The IP address is not valid." take 58
  // bytes with the terminator, which the copy takes from c_str().
  auto* out = static_cast<CHAR16*>(gDownloadMachine->AllocateDriverPool((s.size() + 1) * sizeof(CHAR16)));
  if (out == nullptr) {
    *text = nullptr;
    Record(*gDownloadMachine, TraceKind::Call, "download-status", "GetStatusText " + hex + " -> EFI_OUT_OF_RESOURCES",
           {{"operation", "GetStatusText"}, {"status", hex}, {"result", "EFI_OUT_OF_RESOURCES"}});
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(CHAR16));
  *text = out;
  Record(*gDownloadMachine, TraceKind::Call, "download-status",
         "GetStatusText " + hex + " -> \"" + Ucs2ToUtf8(s) + "\"",
         {{"operation", "GetStatusText"}, {"status", hex}, {"text", Ucs2ToUtf8(s)}});
  return EFI_SUCCESS;
}

// Passing null unbinds the machine; DownloadGetStatusText then returns EFI_INVALID_PARAMETER.
void BindDownloadStatusText(Machine* machine) { gDownloadMachine = machine; }

void DownloadStatusService::Install(Machine& machine) {
  gDownloadMachine = &machine;
  block_.signature = 0x5355544154534B5AULL;
  block_.owner = this;
  block_.table.GetStatusText = DownloadGetStatusText;
  block_.table.Download = DownloadEntry;
  block_.table.SetOption = SetOptionEntry;
  block_.table.GetOption = GetOptionEntry;
  handle_ = nullptr;
  machine.InstallProtocol(&handle_, gRecoveryDownloadProtocolGuid, &block_.table);
}

// gDownloadMachine stays bound after the boot, so the machine must outlive later calls or be
// unbound first.
void DownloadStatusService::EndBoot(Machine&) {}

ZKEMU_REGISTER_SERVICE("confirmation-prompt", ConfirmationPromptService);
ZKEMU_REGISTER_SERVICE("display-claim", DisplayClaimService);
ZKEMU_REGISTER_SERVICE("download-status", DownloadStatusService);

}  // namespace zkemu
