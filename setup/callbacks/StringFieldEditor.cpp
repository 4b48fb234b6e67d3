/*
 * Shows a field's current value in an edit box and puts the entry back into the same array.
 * EditorLines first gathers the title, the value and the hint as records over one text block,
 * which must stay alive while the dialog runs. The value goes on the prefix line when it fits and
 * is otherwise split evenly over further lines. The field takes the new text only after EditString
 * has returned EFI_SUCCESS with a non-empty entry.
 */
#include "setup/callbacks/StringFieldEditor.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"

namespace zk::setup {
namespace {

// Title, empty, the prefix, up to three continuation lines of the longest field, empty, hint.
constexpr UINTN kMaxLines = 12;
constexpr CHAR16 kTwoSpaces = 0x2020;  // two ASCII spaces read as one UCS-2 character

// True for length 0 as well, so an empty value and a blank one are treated alike.
bool OnlySpaces(const CHAR16* text, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (text[i] != u' ') {
      return false;
    }
  }
  return true;
}

// The dialog's lines as records over one pool block of texts.
class EditorLines {
 public:
  // Must come before the first Add, and only once: the records point into this block, and a second
  // call would replace it.
  bool Reserve(UINTN chars) {
    texts_.Reset(static_cast<CHAR16*>(AllocateZeroPool(chars * sizeof(CHAR16))));
    capacity_ = chars;
    return static_cast<bool>(texts_);
  }
  // A line of a, then b (length bLength), with indent spaces before b.
  bool Add(const CHAR16* a, const CHAR16* b = nullptr, UINTN bLength = 0, UINTN indent = 0) {
    const UINTN aLength = StrLen(a);
    // Refuses a line that would overrun the records or the block; the 1 is for the terminator. A
    // refused line changes nothing.
    if (count_ == kMaxLines || used_ + aLength + indent + bLength + 1 > capacity_) {
      return false;
    }
    CHAR16* text = texts_.Get() + used_;
    CopyMem(text, a, aLength * sizeof(CHAR16));
    for (UINTN i = 0; i < indent; ++i) {
      text[aLength + i] = u' ';
    }
    CopyMem(text + aLength + indent, b, bLength * sizeof(CHAR16));
    text[aLength + indent + bLength] = 0;
    used_ += aLength + indent + bLength + 1;
    records_[count_] = {DIALOG_LINE_TEXT, 0, text};
    pointers_[count_] = &records_[count_];
    ++count_;
    // Keeps the list null-terminated after each line; pointers_ has one slot more than records_
    // for this.
    pointers_[count_] = nullptr;
    return true;
  }
  DialogLineRecord** Get() { return pointers_; }

 private:
  PoolPtr<CHAR16> texts_;
  UINTN capacity_ = 0;
  UINTN used_ = 0;
  UINTN count_ = 0;
  DialogLineRecord records_[kMaxLines] = {};
  DialogLineRecord* pointers_[kMaxLines + 1] = {};
};

}  // namespace

EFI_STATUS EditStringField(CHAR16* field, UINTN maxChars, const CHAR16* title, bool clearHint) {
  if (field == nullptr || maxChars < 2 || title == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, &found))) {
    return EFI_NOT_FOUND;
  }
  auto* dialog = static_cast<DialogServiceProtocol*>(found);
  // Such a field counts as blank. It is rewritten as one ordinary space, which OnlySpaces then
  // turns into an empty value.
  if (field[0] == kTwoSpaces) {
    ZeroMem(field, maxChars * sizeof(CHAR16));
    field[0] = u' ';
  }
  PoolPtr<CHAR16> prefix(FetchSetupText(kStrCurrentSetting));
  PoolPtr<CHAR16> hint(clearHint ? FetchSetupText(kStrClearHint) : nullptr);
  if (!prefix || (clearHint && !hint)) {
    return EFI_NOT_FOUND;
  }
  // The last slot is left out, so a field filled to its end without a terminator is not read past
  // the array.
  UINTN valueLength = StrnLenS(field, maxChars - 1);
  if (OnlySpaces(field, valueLength)) {
    valueLength = 0;
  }

  EditorLines lines;
  const UINTN prefixLength = StrLen(prefix.Get());
  // Every line's text once, continuation indents and terminators included.
  if (!lines.Reserve(StrLen(title) + prefixLength + StrLen(hint.Get()) + 2 * valueLength + 32)) {
    return EFI_OUT_OF_RESOURCES;
  }
  bool built = lines.Add(title) && lines.Add(u"");
  // The 1 is the space between prefix and value. A prefix of 16 and a value of 20 make 37
  // characters, one line.
  if (prefixLength + 1 + valueLength <= kEditorLineWidth) {
    built = built && lines.Add(prefix.Get(), field, valueLength, valueLength == 0 ? 0 : 1);
  } else {
    // ceil(n / 90) lines, the first n mod k of them one character longer.
    const UINTN k = (valueLength + kEditorLineWidth - 1) / kEditorLineWidth;
    built = built && lines.Add(prefix.Get());
    for (UINTN i = 0, at = 0; i < k && built; ++i) {
      const UINTN length = valueLength / k + (i < valueLength % k ? 1 : 0);
      built = lines.Add(u"", field + at, length, 4);
      at += length;
    }
  }
  // The closing line is added even without a hint, then empty. With the 12-line limit, 7
  // continuation lines fit; a value needing more fails here.
  built = built && lines.Add(u"") && lines.Add(clearHint ? hint.Get() : u"");
  if (!built) {
    return EFI_OUT_OF_RESOURCES;
  }

  CHAR16* text = nullptr;
  UINTN length = 0;
  const EFI_STATUS status = dialog->EditString(u"", lines.Get(), maxChars - 1, &text, &length);
  // Takes ownership at once, so the entered text is freed on each return below.
  PoolPtr<CHAR16> entered(text);
  if (status != EFI_SUCCESS || length == 0 || !entered) {
    return status;
  }
  // Clears the whole array, so the tail of a longer old value does not stay behind a shorter new
  // one.
  ZeroMem(field, maxChars * sizeof(CHAR16));
  if (length == 1 && entered[0] == u' ') {
    return status;
  }
  // Bounded by the reported length, by a NUL inside the text and by the field. With maxChars of 33
  // at most 32 characters are copied, and the zeroed last slot ends the string.
  const UINTN copied = StrnLenS(entered.Get(), length < maxChars - 1 ? length : maxChars - 1);
  CopyMem(field, entered.Get(), copied * sizeof(CHAR16));
  return status;
}

}  // namespace zk::setup
