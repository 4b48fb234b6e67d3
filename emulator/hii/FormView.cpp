/*
 * Turns a parsed form into text lines from three sources: the strings of one package list, the
 * questions of one form set, and varstore bytes fetched through a callback. DrawForm asks Lines
 * for the visible statements, Lines asks State about each one, and State feeds question values
 * from ValueOf into the condition evaluator. No value is cached: each lookup calls the callback
 * again, so a redraw follows a change in the store. The list and the form set are held by
 * reference and must outlive the view.
 */
#include "emulator/hii/FormView.h"

#include <cstring>
#include <ostream>

#include "emulator/core/TextColumns.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

using zktools::Ucs2ToUtf8;

std::string FormHex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

FormView::FormView(const HiiPackageList& list, const HiiFormSet& set, const std::string& lang, StoreBytes bytes)
    : list_(list), set_(set), strings_(BestStringPackage(list, lang)), bytes_(std::move(bytes)) {}

// Id 0 means "no string" and gives empty text, as does a list without string packages.
std::string FormView::Text(EFI_STRING_ID id) const {
  if (id == 0 || strings_ == nullptr) {
    return "";
  }
  std::optional<std::u16string> s = PackageString(*strings_, id);
  if (!s && !list_.strings.empty()) {
    s = PackageString(list_.strings.front(), id);  // the browser's second try, in the first language
  }
  return s ? Ucs2ToUtf8(*s) : "";
}

// The bytes are copied into the low end of a zeroed 64-bit value, so narrower fields read as
// unsigned. With offset 4 and width 2 the store must hold at least 6 bytes; bytes 34 12 there give
// 0x1234.
uint64_t FormView::Value(const HiiStatement& q) const {
  const HiiVarstore* store = set_.Varstore(q.varstore);
  if (store != nullptr && q.width <= 8) {
    if (auto data = bytes_(*store); data && data->size() >= size_t{q.offset} + q.width) {
      uint64_t value = 0;
      std::memcpy(&value, data->data() + q.offset, q.width);
      return value;
    }
  }
  return q.defaultValue.value_or(0);
}

uint64_t FormView::ValueOf(EFI_QUESTION_ID id) const {
  const HiiStatement* q = set_.Question(id);
  // An unknown question id counts as 0 when a condition asks for it.
  return q == nullptr ? 0 : Value(*q);
}

std::u16string FormView::StringValue(const HiiStatement& q) const {
  std::u16string text;
  const HiiVarstore* store = set_.Varstore(q.varstore);
  if (store == nullptr) {
    return text;
  }
  if (auto data = bytes_(*store)) {
    // Stops at the end of the field, the end of the store or a NUL, whichever comes first; a width
    // of 10 gives at most 5 characters.
    for (size_t at = q.offset; at + 1 < data->size() && at + 1 < size_t{q.offset} + q.width; at += 2) {
      const char16_t c = static_cast<char16_t>((*data)[at] | (*data)[at + 1] << 8);
      if (c == 0) {
        break;
      }
      text += c;
    }
  }
  return text;
}

FormView::Shown FormView::State(const HiiStatement& s) const {
  Shown state = Shown::Yes;
  for (const HiiCondition& c : s.conditions) {
    if (!EvaluateCondition(c, [this](EFI_QUESTION_ID id) { return ValueOf(id); })) {
      continue;
    }
    if (c.opcode == EFI_IFR_GRAY_OUT_IF_OP) {
      // Keep looping: a later suppress or disable condition that holds must still win over
      // greying.
      state = Shown::Greyed;
    } else {
      return Shown::No;
    }
  }
  return state;
}

std::string FormView::ValueText(const HiiStatement& q) const {
  const uint64_t value = Value(q);
  switch (q.opcode) {
    case EFI_IFR_ONE_OF_OP:
      for (const HiiOption& o : q.options) {
        if (o.value == value) {
          return "<" + Text(o.text) + ">";
        }
      }
      // The stored value matches no option, so the raw number is shown instead.
      return "<" + std::to_string(value) + ">";
    case EFI_IFR_CHECKBOX_OP: return value != 0 ? "[X]" : "[ ]";
    case EFI_IFR_NUMERIC_OP: return "[" + std::to_string(value) + "]";
    case EFI_IFR_STRING_OP: return "[" + Ucs2ToUtf8(StringValue(q)) + "]";
    default: return "";
  }
}

std::vector<FormView::Line> FormView::Lines(const HiiForm& form) const {
  std::vector<Line> lines;
  for (const HiiStatement& s : form.statements) {
    const Shown state = State(s);
    if (state == Shown::No || s.hidden) {
      continue;
    }
    std::string line;
    if (s.opcode == EFI_IFR_SUBTITLE_OP) {
      line = "  " + Text(s.prompt);
    } else if (s.opcode == EFI_IFR_TEXT_OP) {
      line = Pad("    " + Text(s.prompt), 44) + Text(s.text2);
    } else if (s.opcode == EFI_IFR_REF_OP) {
      line = "  > " + Text(s.prompt);
    } else if (s.opcode == EFI_IFR_ACTION_OP) {
      line = "  * " + Text(s.prompt);
    } else if (s.question) {
      line = Pad("    " + Text(s.prompt), 44) + ValueText(s);
    } else {
      // Other opcodes, such as labels, draw no line.
      continue;
    }
    lines.push_back({&s, line, state == Shown::Greyed});
  }
  return lines;
}

void FormView::DrawForm(const HiiForm& form, bool help, std::ostream& out) const {
  out << "== " << Text(set_.title) << " / " << Text(form.title) << " (form " << FormHex(form.id) << ") ==\n";
  for (const Line& line : Lines(form)) {
    // The mark goes on before trimming, so the padding of an empty value column stays only when
    // the mark follows it.
    out << TrimRight(line.text + (line.greyed ? "  (greyed out)" : "")) << "\n";
    const HiiStatement& s = *line.statement;
    if (help && s.help != 0 && !Text(s.help).empty()) {
      out << "        " << Text(s.help) << "\n";
    }
    if (help && s.opcode == EFI_IFR_ONE_OF_OP) {
      for (const HiiOption& o : s.options) {
        out << "          " << (o.value == Value(s) ? "(*) " : "( ) ") << Text(o.text) << "\n";
      }
    }
  }
  out << "\n";
}

// By console columns, so that wide (CJK) prompts line up too.
std::string FormView::Pad(std::string s, size_t width) {
  const size_t shown = TextColumns(s);
  if (shown < width) {
    s.append(width - shown, ' ');
  } else {
    // Text that fills the column still gets a gap: at width 44, 40 columns get 4 spaces, and 44 or
    // more get 2.
    s += "  ";
  }
  return s;
}

std::string FormView::TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') {
    s.pop_back();
  }
  return s;
}

}  // namespace zkemu
