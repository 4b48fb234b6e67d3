// A form set as a text form browser shows it: strings in the chosen language, each question's
// current value from the bytes of its varstore (else its default), conditions evaluated, and
// every form drawn as lines. Shared by zkemu forms (values from the variable store) and the
// form browser (values from its own copies of the varstores).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "emulator/hii/HiiDatabase.h"

namespace zkemu {

class FormView {
 public:
  // The current bytes of a varstore, nullopt when it has none.
  using StoreBytes = std::function<std::optional<std::vector<uint8_t>>(const HiiVarstore&)>;

  FormView(const HiiPackageList& list, const HiiFormSet& set, const std::string& lang, StoreBytes bytes);

  const HiiFormSet& set() const { return set_; }
  // The string in the chosen language, else in the list's first; empty when neither has it.
  std::string Text(EFI_STRING_ID id) const;
  // A question's value: the varstore's bytes when they hold the field, else its default.
  uint64_t Value(const HiiStatement& q) const;
  uint64_t ValueOf(EFI_QUESTION_ID id) const;
  // A STRING question's text.
  std::u16string StringValue(const HiiStatement& q) const;

  enum class Shown { Yes, Greyed, No };
  Shown State(const HiiStatement& s) const;
  // "<Enabled>", "[X]", "[5]", "[text]"; empty for statements without a value.
  std::string ValueText(const HiiStatement& q) const;

  struct Line {
    const HiiStatement* statement = nullptr;
    std::string text;  // Without the greyed-out mark, not trimmed.
    bool greyed = false;
  };
  // The shown statements of a form, one line each (prompt padded to the value column).
  std::vector<Line> Lines(const HiiForm& form) const;
  void DrawForm(const HiiForm& form, bool help, std::ostream& out) const;

  // UTF-8 text padded to width console columns (two spaces when it is wider).
  static std::string Pad(std::string s, size_t width);
  static std::string TrimRight(std::string s);

 private:
  const HiiPackageList& list_;
  const HiiFormSet& set_;
  const HiiStringPackage* strings_;
  StoreBytes bytes_;
};

std::string FormHex(uint32_t v);

}  // namespace zkemu
