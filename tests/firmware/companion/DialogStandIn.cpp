// The dialog service and the display claim. A dialog is drawn as a framed box on the firmware
// console and answered from the configured script, one answer a call:
//   dialog answers=default,escape,timeout,button:1 when-empty=default
#include "platform/lib/Globals.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "tests/firmware/common/CheckConsole.h"
#include "tests/firmware/companion/StandIns.h"

namespace zk::fwcheck {
namespace {

constexpr UINTN kMaxAnswers = 16;
constexpr UINTN kBoxWidth = 74;  // inside the frame

enum class Answer : UINT8 { Default, Escape, Timeout, Button };

// answers[i] and buttons[i] belong together, and buttons[i] matters only where answers[i] is
// Button. InstallDialogService appends at count, Answered consumes at next, and next never passes
// count.
struct Script {
  Answer answers[kMaxAnswers];
  UINT8 buttons[kMaxAnswers];
  UINTN count;
  UINTN next;
  Answer whenEmpty;
};
constinit Script gScript = {};

// A button number is a single digit: "button:3" has length 8 and gives 3, while "button:12" has
// length 9 and is refused. *button is written only for a button answer.
EFI_STATUS ParseAnswer(AsciiStringView word, Answer* answer, UINT8* button) {
  if (word == "default") {
    *answer = Answer::Default;
  } else if (word == "escape") {
    *answer = Answer::Escape;
  } else if (word == "timeout") {
    *answer = Answer::Timeout;
  } else if (word.StartsWith("button:") && word.Length() == 8 && word[7] >= '0' && word[7] <= '9') {
    *answer = Answer::Button;
    *button = static_cast<UINT8>(word[7] - '0');
  } else {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// One row of the box: text cut or padded to the width, in the frame.
void DrawRow(const CHAR16* text) {
  CHAR16 row[kBoxWidth + 8];
  row[0] = BOXDRAW_VERTICAL;
  row[1] = u' ';
  UINTN at = 2;
  // Text fills columns 2 to 74, so at most 73 characters are shown and the rest is cut. Null text
  // draws an empty row.
  for (UINTN i = 0; text != nullptr && text[i] != 0 && at < kBoxWidth + 1; ++i) {
    row[at++] = text[i];
  }
  // Padding runs through column 75, which puts the right frame in column 76, the same column
  // DrawEdge uses. With CR, LF and the terminator the row takes 80 of the 82 elements.
  while (at < kBoxWidth + 2) {
    row[at++] = u' ';
  }
  row[at++] = BOXDRAW_VERTICAL;
  row[at++] = u'\r';
  row[at++] = u'\n';
  row[at] = 0;
  ConsoleText(row);
}

void DrawEdge(CHAR16 left, CHAR16 right) {
  CHAR16 edge[kBoxWidth + 8];
  edge[0] = left;
  for (UINTN i = 1; i <= kBoxWidth + 1; ++i) {
    edge[i] = BOXDRAW_HORIZONTAL;
  }
  edge[kBoxWidth + 2] = right;
  edge[kBoxWidth + 3] = u'\r';
  edge[kBoxWidth + 4] = u'\n';
  edge[kBoxWidth + 5] = 0;
  ConsoleText(edge);
}

// The array ends at its first null pointer; a null array counts as no buttons.
UINTN CountButtons(DialogButtonRecord** buttons) {
  UINTN n = 0;
  while (buttons != nullptr && buttons[n] != nullptr) {
    ++n;
  }
  return n;
}

// chosen only selects which caption is marked. An index beyond the last button marks none, so a
// caller may pass one that does not exist.
void DrawBox(const CHAR16* title, DialogLineRecord** lines, DialogButtonRecord** buttons, UINTN chosen) {
  DrawEdge(BOXDRAW_DOWN_RIGHT, BOXDRAW_DOWN_LEFT);
  DrawRow(title);
  DrawEdge(BOXDRAW_VERTICAL_RIGHT, BOXDRAW_VERTICAL_LEFT);
  for (UINTN i = 0; lines != nullptr && lines[i] != nullptr; ++i) {
    DrawRow(lines[i]->Text);
  }
  // Zeroed because StrCatS appends and needs an empty string to start from.
  CHAR16 row[kBoxWidth + 1] = {};
  for (UINTN i = 0; i < CountButtons(buttons); ++i) {
    CHAR16 button[40];
    // UnicodeSPrint takes the buffer size in bytes, StrCatS below takes it in characters. Both
    // formats have the same width: "OK" becomes ">[ OK ]< " or " [ OK ]  ", nine characters either
    // way, so the mark does not shift the other buttons.
    UnicodeSPrint(button, sizeof(button), i == chosen ? u">[ %s ]< " : u" [ %s ]  ", buttons[i]->Caption);
    StrCatS(row, kBoxWidth + 1, button);
  }
  DrawRow(row);
  DrawEdge(BOXDRAW_UP_RIGHT, BOXDRAW_UP_LEFT);
}

// At most limit characters of text in ASCII, '?' for every other character, as the check
// compares them.
void RecordText(const CHAR8* what, const CHAR16* text, UINTN limit) {
  CHAR8 ascii[80];
  UINTN n = 0;
  // Stops at the end of the text, at limit, or with one element left for the terminator, whichever
  // comes first.
  for (; text != nullptr && text[n] != 0 && n < limit && n + 1 < sizeof(ascii); ++n) {
    ascii[n] = text[n] >= 0x20 && text[n] < 0x7F ? static_cast<CHAR8>(text[n]) : '?';
  }
  ascii[n] = '\0';
  CheckLine("zk-dialog %a: %a", what, ascii);
}

// The title and the start of the first line: enough to tell the language apart.
void RecordTitle(const CHAR16* title, DialogLineRecord** lines) {
  RecordText("title", title, 60);
  if (lines != nullptr && lines[0] != nullptr) {
    RecordText("text", lines[0]->Text, 40);
  }
}

// Each call uses up one scripted answer; once they are gone, whenEmpty answers every further call.
// With answers=escape,button:1 the first call returns EFI_ABORTED, the second selects buttons[1],
// and the third gets whenEmpty. The box and the report lines are produced for every outcome,
// failures included.
EFI_STATUS Answered(const CHAR8* operation, const CHAR16* title, DialogLineRecord** lines,
                    DialogButtonRecord** buttons, UINT16 defaultButton, UINT64* selected) {
  Answer answer = gScript.whenEmpty;
  UINT8 button = 0;
  if (gScript.next < gScript.count) {
    answer = gScript.answers[gScript.next];
    button = gScript.buttons[gScript.next];
    ++gScript.next;
  }
  const UINTN count = CountButtons(buttons);
  // Escape and timeout keep the default button here, so the box still marks it and the call line
  // still prints its number.
  UINTN chosen = answer == Answer::Button ? button : defaultButton;
  EFI_STATUS status = answer == Answer::Escape ? EFI_ABORTED : answer == Answer::Timeout ? EFI_TIMEOUT : EFI_SUCCESS;
  // This has to precede the read of buttons[chosen] below. It also catches a dialog without
  // buttons: count is 0, so even default button 0 is out of range.
  if (status == EFI_SUCCESS && chosen >= count) {
    status = EFI_INVALID_PARAMETER;  // a script that names a button the dialog lacks
  }
  DrawBox(title, lines, buttons, chosen);
  RecordTitle(title, lines);
  // *selected is left untouched unless a button was really chosen, and the caller may pass null
  // for it.
  if (status == EFI_SUCCESS && selected != nullptr) {
    *selected = buttons[chosen]->Value;
  }
  RecordCall("dialog", operation, "%r button %u", status, static_cast<UINT32>(chosen));
  return status;
}

EFI_STATUS EFIAPI ShowProgress(const CHAR16* title, UINTN, DialogLineRecord** lines, DialogProgressRecord**) {
  DrawBox(title, lines, nullptr, 0);
  RecordTitle(title, lines);
  RecordCall("dialog", "ShowProgress", "%r", EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Answers as a cancelled dialog and leaves the caller's string and length arguments untouched.
EFI_STATUS EFIAPI EditString(const CHAR16* title, DialogLineRecord** lines, UINTN, CHAR16**, UINTN*) {
  DrawBox(title, lines, nullptr, 0);
  RecordTitle(title, lines);
  RecordCall("dialog", "EditString", "%r", EFI_ABORTED);
  return EFI_ABORTED;  // the script types no text
}

EFI_STATUS EFIAPI ShowChoice(const CHAR16* title, UINTN, DialogLineRecord** lines, DialogButtonRecord** buttons,
                             UINT64, UINT8, UINT8, UINT16 defaultButton, UINT64* selected, UINT8, UINT8) {
  return Answered("ShowChoice", title, lines, buttons, defaultButton, selected);
}

EFI_STATUS EFIAPI ShowMessage(const CHAR16* title, UINTN, DialogLineRecord** lines, DialogButtonRecord** buttons,
                              UINT64, UINT8, UINT8, UINT16 defaultButton, UINT64* selected, UINT8, UINT16, UINT8) {
  return Answered("ShowMessage", title, lines, buttons, defaultButton, selected);
}

constinit DialogServiceProtocol gDialog = {
    ShowProgress, nullptr, nullptr, nullptr, EditString, nullptr, nullptr, nullptr,
    nullptr,      ShowChoice, nullptr, nullptr, nullptr, nullptr, nullptr, ShowMessage};

// Every claim is granted and no holder is remembered, so claims and releases need not pair up
// here.
EFI_STATUS EFIAPI ClaimDisplay(const EFI_GUID*) {
  RecordCall("display-claim", "ClaimDisplay", "");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReleaseDisplay(const EFI_GUID*) {
  RecordCall("display-claim", "ReleaseDisplay", "");
  return EFI_SUCCESS;
}

constinit DisplayClaimProtocol gDisplayClaim = {ClaimDisplay, ReleaseDisplay};

}  // namespace

EFI_STATUS InstallDialogService(const ServiceLine& line) {
  const AsciiStringView answers = SettingText(line, "answers", "");
  // Cuts the list at commas. "default,escape" has 14 characters: the first word is 0 to 7, the
  // second 8 to 14, and start becomes 15, which ends the loop. A trailing comma is accepted, but
  // an empty word between two commas is refused by ParseAnswer. An empty list leaves every call to
  // when-empty.
  for (UINTN start = 0; start < answers.Length();) {
    UINTN end = start;
    while (end < answers.Length() && answers[end] != ',') {
      ++end;
    }
    // The count test comes first, so a seventeenth answer is refused before its array elements are
    // addressed.
    if (gScript.count == kMaxAnswers ||
        EFI_ERROR(ParseAnswer(answers.Substring(start, end - start), &gScript.answers[gScript.count],
                              &gScript.buttons[gScript.count]))) {
      CheckLine("zk-companion error: line %u: answers are default, escape, timeout or button:N",
                static_cast<UINT32>(line.line));
      return EFI_INVALID_PARAMETER;
    }
    ++gScript.count;
    start = end + 1;
  }
  UINT8 unused = 0;
  // A button is refused as the fallback because Script keeps no button number for whenEmpty.
  if (EFI_ERROR(ParseAnswer(SettingText(line, "when-empty", "default"), &gScript.whenEmpty, &unused)) ||
      gScript.whenEmpty == Answer::Button) {
    CheckLine("zk-companion error: line %u: when-empty is default, escape or timeout", static_cast<UINT32>(line.line));
    return EFI_INVALID_PARAMETER;
  }
  return InstallOn(gDialogServiceProtocolGuid, &gDialog);
}

EFI_STATUS InstallDisplayClaim(const ServiceLine&) { return InstallOn(gDisplayClaimProtocolGuid, &gDisplayClaim); }

}  // namespace zk::fwcheck
