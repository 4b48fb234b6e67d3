// Forms packages as the HII database keeps them: each form set parsed into its forms,
// statements, questions, varstores and labels, after the opcodes were checked (lengths, scopes,
// references), so that the form view and tests read what a browser would see.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/Ifr.h"

namespace zkemu {

struct HiiOption {
  EFI_STRING_ID text = 0;
  uint64_t value = 0;
  uint8_t flags = 0;
};

// A condition around a statement: the opcode (SUPPRESS_IF, GRAY_OUT_IF, DISABLE_IF) and its
// expression's opcodes in order.
struct HiiCondition {
  uint8_t opcode = 0;
  std::vector<std::vector<uint8_t>> expression;
};

struct HiiStatement {
  uint8_t opcode = 0;
  EFI_STRING_ID prompt = 0;
  EFI_STRING_ID help = 0;
  EFI_STRING_ID text2 = 0;  // TEXT: the second column
  bool question = false;
  EFI_QUESTION_ID id = 0;
  EFI_VARSTORE_ID varstore = 0;
  uint16_t offset = 0xFFFF;
  uint16_t width = 0;
  uint8_t flags = 0;    // question flags
  uint8_t opFlags = 0;  // the opcode's own flags (numeric size, checkbox default)
  bool hidden = false;  // inside DISABLE_IF TRUE
  uint64_t minimum = 0, maximum = 0, step = 0;
  std::optional<uint64_t> defaultValue;
  std::vector<HiiOption> options;
  EFI_FORM_ID target = 0;  // REF
  uint16_t label = 0;      // GUID label opcode
  std::vector<HiiCondition> conditions;
};

struct HiiForm {
  EFI_FORM_ID id = 0;
  EFI_STRING_ID title = 0;
  std::vector<HiiStatement> statements;
};

struct HiiVarstore {
  std::string name;
  EFI_GUID guid{};
  EFI_VARSTORE_ID id = 0;
  uint16_t size = 0;
};

struct HiiFormSet {
  EFI_GUID guid{};
  EFI_STRING_ID title = 0;
  EFI_STRING_ID help = 0;
  std::vector<EFI_GUID> classGuids;
  std::optional<uint16_t> klass;
  std::optional<uint16_t> subclass;
  std::vector<EFI_DEFAULT_ID> defaultStores;
  std::vector<HiiVarstore> varstores;
  std::vector<HiiForm> forms;

  const HiiVarstore* Varstore(EFI_VARSTORE_ID id) const;
  const HiiStatement* Question(EFI_QUESTION_ID id) const;
};

// Parses one forms package (header included). Checks every opcode's length against its kind
// and the package, that scopes nest and close, that form sets hold forms and forms hold
// statements, that questions name a declared varstore and fit in it, that question ids and form
// ids are unique in a form set, and that REF targets and the questions conditions test exist.
// Returns an error text, empty on success.
std::string ParseFormPackage(const uint8_t* package, size_t length, std::vector<HiiFormSet>& out);

// Evaluates a condition's expression; value gives a question's current value.
bool EvaluateCondition(const HiiCondition& condition, const std::function<uint64_t(EFI_QUESTION_ID)>& value);

}  // namespace zkemu
