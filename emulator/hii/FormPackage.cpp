/*
 * Turns the binary opcodes of an HII forms package into form sets with their varstores, forms and
 * statements, and evaluates the conditions attached to those statements. The parser walks the
 * opcodes once, keeping a stack of open scopes that END opcodes close, plus the conditions
 * currently in force, which are copied into each statement. References to forms and questions are
 * collected and checked when the form set closes, so they may point forward. Errors travel back as
 * text, with an empty string for success, and a package that fails adds nothing to the caller's
 * list. Evaluation happens later, with question values supplied by a callback.
 */
#include "emulator/hii/FormPackage.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/uefi/HiiPackage.h"

namespace zkemu {
namespace {

// The longest result, "0xFFFFFFFF", needs 11 bytes with its NUL.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The shortest length each opcode kind can have (UEFI 2.x section 33.3.8).
size_t MinimumLength(uint8_t op) {
  switch (op) {
    case EFI_IFR_FORM_SET_OP: return sizeof(EFI_IFR_FORM_SET);
    case EFI_IFR_FORM_OP: return sizeof(EFI_IFR_FORM);
    // The extra byte is the NUL of an empty name.
    case EFI_IFR_VARSTORE_OP: return EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name) + 1;
    case EFI_IFR_DEFAULTSTORE_OP: return sizeof(EFI_IFR_DEFAULTSTORE);
    case EFI_IFR_GUID_OP: return sizeof(EFI_IFR_GUID);
    // The value width is only known from the flags, so this asks for the smallest form, and the
    // parser later checks the exact length for that width.
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: return EFI_IFR_NUMERIC_LENGTH(1);
    case EFI_IFR_CHECKBOX_OP: return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_STRING_OP: return sizeof(EFI_IFR_STRING);
    case EFI_IFR_PASSWORD_OP: return sizeof(EFI_IFR_PASSWORD);
    case EFI_IFR_ACTION_OP: return sizeof(EFI_IFR_ACTION_1);
    case EFI_IFR_REF_OP: return sizeof(EFI_IFR_REF);
    case EFI_IFR_ORDERED_LIST_OP: return sizeof(EFI_IFR_ORDERED_LIST);
    case EFI_IFR_DATE_OP: return sizeof(EFI_IFR_DATE);
    case EFI_IFR_TIME_OP: return sizeof(EFI_IFR_TIME);
    case EFI_IFR_SUBTITLE_OP: return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP: return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_ONE_OF_OPTION_OP: return EFI_OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + 1;
    case EFI_IFR_DEFAULT_OP: return EFI_OFFSET_OF(EFI_IFR_DEFAULT, Value) + 1;
    case EFI_IFR_EQ_ID_VAL_OP: return sizeof(EFI_IFR_EQ_ID_VAL);
    case EFI_IFR_EQ_ID_ID_OP: return sizeof(EFI_IFR_EQ_ID_ID);
    case EFI_IFR_EQ_ID_VAL_LIST_OP: return EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL_LIST, ValueList);
    // Opcodes without a case need only the two header bytes.
    default: return sizeof(EFI_IFR_OP_HEADER);
  }
}

// These opcodes carry a question header right after the opcode header, and the parser reads id,
// varstore and offset from there. Adding one here also needs a length in MinimumLength that covers
// that header.
bool IsQuestion(uint8_t op) {
  switch (op) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP: return true;
    default: return false;
  }
}

// Each of these opens a scope and must be followed by an expression before the statements it
// governs.
bool IsCondition(uint8_t op) {
  return op == EFI_IFR_SUPPRESS_IF_OP || op == EFI_IFR_GRAY_OUT_IF_OP || op == EFI_IFR_DISABLE_IF_OP;
}

// Expression opcodes carry no scope and sit between a condition and the statements it governs.
bool IsExpression(uint8_t op) {
  // The ranges go by opcode number, so the parser also collects operators that EvaluateCondition
  // has no case for and counts as false.
  return (op >= EFI_IFR_EQ_ID_VAL_OP && op <= EFI_IFR_NOT_OP) || (op >= EFI_IFR_EQUAL_OP && op <= EFI_IFR_MODULO_OP) ||
         (op >= EFI_IFR_QUESTION_REF1_OP && op <= EFI_IFR_FALSE_OP) || op == EFI_IFR_ZERO_OP || op == EFI_IFR_ONE_OP ||
         op == EFI_IFR_ONES_OP || op == EFI_IFR_THIS_OP;
}

template <typename T>
T Read(const uint8_t* op, size_t length) {
  // Copying avoids unaligned access into the package. When the opcode is shorter than T, the
  // missing tail reads as zero.
  T value{};
  std::memcpy(&value, op, std::min(sizeof value, length));
  return value;
}

// The width must be at most 8, or the copy would run past v. The upper bytes stay zero, so on a
// little-endian host the bytes 34 12 read as 0x1234.
uint64_t ReadValue(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  return v;
}

// Holds the state of one pass over one package. It keeps a pointer to the package bytes and a
// reference to the output list, so both must outlive it.
class Parser {
 public:
  Parser(const uint8_t* package, size_t length, std::vector<HiiFormSet>& out) : p_(package), length_(length), out_(out) {}

  // Returns an empty string on success, otherwise the first error. Form sets found before the
  // error stay in out_, and it is up to the caller to discard them.
  std::string Run() {
    if (length_ < sizeof(EFI_HII_PACKAGE_HEADER)) {
      return "forms package shorter than its header";
    }
    for (size_t at = sizeof(EFI_HII_PACKAGE_HEADER); at < length_;) {
      if (length_ - at < 2) {
        return "opcode header cut short at offset " + std::to_string(at);
      }
      const uint8_t op = p_[at];
      // The second header byte holds the length in its low seven bits and the scope flag in the
      // top one: 0x8E is an opcode of 14 bytes that opens a scope.
      const size_t len = p_[at + 1] & 0x7F;
      const bool scope = (p_[at + 1] & 0x80) != 0;
      // Set before any check so that errors name the opcode, and kept beside each collected
      // reference, whose error may only come up much later.
      where_ = "opcode " + Hex(op) + " at offset " + std::to_string(at);
      // A length below 2 would not even cover the header, and zero would keep the loop on the same
      // opcode for ever.
      if (len < 2 || len > length_ - at) {
        return where_ + ": length " + std::to_string(len) + " does not fit the package";
      }
      // Once this holds, Opcode can read the fixed fields of each kind without checking the length
      // again; only variable parts need their own checks.
      if (len < MinimumLength(op)) {
        return where_ + ": length " + std::to_string(len) + " is shorter than the opcode (" +
               std::to_string(MinimumLength(op)) + ")";
      }
      const std::string error = Opcode(p_ + at, op, len, scope);
      if (!error.empty()) {
        return where_ + ": " + error;
      }
      at += len;
    }
    // An open scope at the end also means that the form set's references were never checked.
    if (!scopes_.empty()) {
      return "the scope of opcode " + Hex(scopes_.back().op) + " is not closed";
    }
    return "";
  }

 private:
  // The question is kept as an index because the statement list may move its elements when it
  // grows, which would break a pointer.
  struct Scope {
    uint8_t op;
    int question;  // index of the question statement in the form, or -1
  };

  // Handles one opcode and returns an error or an empty string. The order of the tests narrows the
  // context: first a pending expression, then END and form sets, then what may stand directly in a
  // form set, and last what needs an open form.
  std::string Opcode(const uint8_t* o, uint8_t op, size_t len, bool scope) {
    // After a condition opens, expression opcodes are added to it until the first opcode of
    // another kind, which ends the expression and is then handled as usual.
    if (collecting_) {
      if (IsExpression(op)) {
        // No scope is pushed for an expression opcode, so an END meant for it would close the
        // condition instead.
        if (scope) {
          return "an expression opcode opens a scope";
        }
        conditions_.back().expression.emplace_back(o, o + len);
        // Both kinds have the question id at the same place, so one structure serves to read it.
        // The question may be defined later, so it is looked up at the end of the form set.
        if (op == EFI_IFR_EQ_ID_VAL_OP || op == EFI_IFR_EQ_ID_VAL_LIST_OP) {
          questionRefs_.push_back({Read<EFI_IFR_EQ_ID_VAL>(o, len).QuestionId, where_});
        }
        if (op == EFI_IFR_EQ_ID_VAL_LIST_OP) {
          const auto list = Read<EFI_IFR_EQ_ID_VAL_LIST>(o, len);
          // Three entries must bring exactly 6 bytes. EvaluateCondition relies on this when it
          // indexes the list by ListLength without checking the size.
          if (len != EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL_LIST, ValueList) + 2u * list.ListLength) {
            return "a value list of " + std::to_string(list.ListLength) + " entries in " + std::to_string(len) +
                   " bytes";
          }
        }
        return "";
      }
      if (conditions_.back().expression.empty()) {
        return "a condition without an expression";
      }
      collecting_ = false;
    }
    if (op == EFI_IFR_END_OP) {
      return End();
    }
    if (op == EFI_IFR_FORM_SET_OP) {
      // Form sets may follow one another in a package but not nest.
      if (set_ != nullptr || !scopes_.empty()) {
        return "a form set inside another scope";
      }
      if (!scope) {
        return "a form set without a scope";
      }
      const auto head = Read<EFI_IFR_FORM_SET>(o, len);
      const size_t classes = head.Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK;
      // The flags say how many class GUIDs follow the fixed part. The exact match keeps the copy
      // loop below inside the opcode: one class needs 16 bytes more than none.
      if (len != sizeof(EFI_IFR_FORM_SET) + classes * sizeof(EFI_GUID)) {
        return "length does not match its " + std::to_string(classes) + " class GUIDs";
      }
      out_.emplace_back();
      // The pointer stays valid because out_ only grows when a new form set starts, and that is
      // refused while set_ is not null.
      set_ = &out_.back();
      set_->guid = head.Guid;
      set_->title = head.FormSetTitle;
      set_->help = head.Help;
      for (size_t i = 0; i < classes; ++i) {
        EFI_GUID g;
        std::memcpy(&g, o + sizeof(EFI_IFR_FORM_SET) + i * sizeof g, sizeof g);
        set_->classGuids.push_back(g);
      }
      scopes_.push_back({op, -1});
      return "";
    }
    if (set_ == nullptr) {
      return "outside a form set";
    }
    if (op == EFI_IFR_FORM_OP) {
      // The form set's own scope must be the only one open.
      if (form_ >= 0 || scopes_.size() != 1) {
        return "a form inside another form or scope";
      }
      if (!scope) {
        return "a form without a scope";
      }
      const auto form = Read<EFI_IFR_FORM>(o, len);
      // insert reports a duplicate through its second result. The ids are cleared when a form set
      // closes, so two form sets may use the same ones.
      if (form.FormId == 0 || !formIds_.insert(form.FormId).second) {
        return "form id " + Hex(form.FormId) + " is zero or used twice";
      }
      set_->forms.push_back(HiiForm{form.FormId, form.FormTitle, {}});
      form_ = static_cast<int>(set_->forms.size()) - 1;
      scopes_.push_back({op, -1});
      return "";
    }
    if (op == EFI_IFR_VARSTORE_OP) {
      if (form_ >= 0) {
        return "a varstore inside a form";
      }
      const auto head = Read<EFI_IFR_VARSTORE>(o, len);
      const char* name = reinterpret_cast<const char*>(o + EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name));
      const size_t room = len - EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name);
      // The first NUL must be the last byte of the opcode: "Setup" needs a room of exactly 6. A
      // name without a NUL gives room itself and fails too.
      if (strnlen(name, room) != room - 1) {
        return "the varstore name does not end where the opcode ends";
      }
      // Questions look up their varstore as they are read, so a varstore has to be declared before
      // the first question that uses it.
      if (head.VarStoreId == 0 || set_->Varstore(head.VarStoreId) != nullptr) {
        return "varstore id " + Hex(head.VarStoreId) + " is zero or declared twice";
      }
      set_->varstores.push_back(HiiVarstore{std::string(name), head.Guid, head.VarStoreId, head.Size});
      return scope ? "a varstore opens a scope" : "";
    }
    if (op == EFI_IFR_DEFAULTSTORE_OP) {
      set_->defaultStores.push_back(Read<EFI_IFR_DEFAULTSTORE>(o, len).DefaultId);
      return Push(op, scope);
    }
    if (op == EFI_IFR_GUID_OP) {
      const auto guid = Read<EFI_IFR_GUID>(o, len);
      // GUID opcodes with another GUID, or too short for the kind byte and 16-bit number, are not
      // interpreted; they only take part in scope tracking.
      if (std::memcmp(&guid.Guid, &gIfrExtensionGuid, sizeof(EFI_GUID)) == 0 && len >= sizeof(EFI_IFR_GUID_LABEL)) {
        const uint8_t kind = o[sizeof(EFI_IFR_GUID)];
        // The number is stored low byte first, so 34 12 is 0x1234.
        const uint16_t number = static_cast<uint16_t>(o[sizeof(EFI_IFR_GUID) + 1] | o[sizeof(EFI_IFR_GUID) + 2] << 8);
        if (kind == EFI_IFR_EXTEND_OP_CLASS) {
          set_->klass = number;
        } else if (kind == EFI_IFR_EXTEND_OP_SUBCLASS) {
          set_->subclass = number;
        } else if (kind == EFI_IFR_EXTEND_OP_LABEL) {
          if (form_ < 0) {
            return "a label outside a form";
          }
          HiiStatement label;
          label.opcode = op;
          label.label = number;
          // A copy of the conditions in force at this point; closing them later does not change
          // the label.
          label.conditions = conditions_;
          Form().statements.push_back(std::move(label));
        }
      }
      return Push(op, scope);
    }
    if (form_ < 0) {
      return "a statement outside a form";
    }
    if (IsCondition(op)) {
      if (!scope) {
        return "a condition without a scope";
      }
      // Opened with an empty expression, which the following opcodes fill while collecting_ is
      // set.
      conditions_.push_back(HiiCondition{op, {}});
      collecting_ = true;
      scopes_.push_back({op, -1});
      return "";
    }
    if (op == EFI_IFR_ONE_OF_OPTION_OP || op == EFI_IFR_DEFAULT_OP) {
      HiiStatement* question = OpenQuestion();
      if (question == nullptr) {
        return "an option or default outside a question";
      }
      const size_t valueAt = op == EFI_IFR_ONE_OF_OPTION_OP ? EFI_OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value)
                                                             : EFI_OFFSET_OF(EFI_IFR_DEFAULT, Value);
      // The value runs from its field to the end of the opcode, cut to the 8 bytes that ReadValue
      // can hold. MinimumLength has made sure there is at least one.
      const size_t width = std::min<size_t>(len - valueAt, 8);
      const uint64_t value = ReadValue(o + valueAt, width);
      if (op == EFI_IFR_ONE_OF_OPTION_OP) {
        const auto option = Read<EFI_IFR_ONE_OF_OPTION>(o, len);
        question->options.push_back(HiiOption{option.Option, value, option.Flags});
        // A default can come from a flagged option or from a DEFAULT opcode of the standard class.
        // The one read last wins, and other default classes are ignored.
        if ((option.Flags & EFI_IFR_OPTION_DEFAULT) != 0) {
          question->defaultValue = value;
        }
      } else if (Read<EFI_IFR_DEFAULT>(o, len).DefaultId == EFI_HII_DEFAULT_CLASS_STANDARD) {
        question->defaultValue = value;
      }
      return Push(op, scope);
    }
    HiiStatement s;
    s.opcode = op;
    s.conditions = conditions_;
    for (const HiiCondition& c : conditions_) {
      // Only a disable-if whose whole expression is the constant TRUE hides a statement at parse
      // time. Other conditions depend on question values or are left to EvaluateCondition.
      if (c.opcode == EFI_IFR_DISABLE_IF_OP && c.expression.size() == 1 && c.expression[0][0] == EFI_IFR_TRUE_OP) {
        s.hidden = true;
      }
    }
    if (op == EFI_IFR_SUBTITLE_OP || op == EFI_IFR_TEXT_OP) {
      // The statement header starts after the two bytes of the opcode header.
      const auto statement = Read<EFI_IFR_STATEMENT_HEADER>(o + 2, len - 2);
      s.prompt = statement.Prompt;
      s.help = statement.Help;
      if (op == EFI_IFR_TEXT_OP) {
        s.text2 = Read<EFI_IFR_TEXT>(o, len).TextTwo;
      }
      Form().statements.push_back(std::move(s));
      return Push(op, scope);
    }
    if (!IsQuestion(op)) {
      // Other opcodes are kept with just their opcode and conditions, and a scope they open is
      // still tracked so that its END matches.
      Form().statements.push_back(std::move(s));
      return Push(op, scope);
    }
    const auto header = Read<EFI_IFR_QUESTION_HEADER>(o + 2, len - 2);
    s.question = true;
    s.prompt = header.Header.Prompt;
    s.help = header.Header.Help;
    s.id = header.QuestionId;
    s.varstore = header.VarStoreId;
    s.offset = header.VarStoreInfo.VarOffset;
    s.flags = header.Flags;
    // Ids are unique across all forms of the set, which lets HiiFormSet::Question return the first
    // match.
    if (s.id == 0 || !questionIds_.insert(s.id).second) {
      return "question id " + Hex(s.id) + " is zero or used twice in the form set";
    }
    switch (op) {
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        const auto numeric = Read<EFI_IFR_NUMERIC>(o, len);
        s.opFlags = numeric.Flags;
        // The size bits are a power of two: 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes. Minimum,
        // maximum and step follow each other in that width, so with 4 bytes they lie at 0, 4 and 8
        // of data.
        s.width = static_cast<uint16_t>(1u << (numeric.Flags & EFI_IFR_NUMERIC_SIZE));
        if (len != EFI_IFR_NUMERIC_LENGTH(s.width)) {
          return "length " + std::to_string(len) + " does not match values of " + std::to_string(s.width) + " bytes";
        }
        const uint8_t* data = o + EFI_OFFSET_OF(EFI_IFR_NUMERIC, data);
        s.minimum = ReadValue(data, s.width);
        s.maximum = ReadValue(data + s.width, s.width);
        s.step = ReadValue(data + 2 * s.width, s.width);
        break;
      }
      case EFI_IFR_CHECKBOX_OP:
        s.opFlags = Read<EFI_IFR_CHECKBOX>(o, len).Flags;
        s.width = 1;
        if ((s.opFlags & EFI_IFR_CHECKBOX_DEFAULT) != 0) {
          s.defaultValue = 1;
        }
        break;
      case EFI_IFR_STRING_OP: {
        const auto string = Read<EFI_IFR_STRING>(o, len);
        s.minimum = string.MinSize;
        s.maximum = string.MaxSize;
        // The limits count characters of two bytes, so a maximum of 20 takes 40 bytes in the
        // varstore.
        s.width = static_cast<uint16_t>(2 * string.MaxSize);
        break;
      }
      case EFI_IFR_PASSWORD_OP: {
        const auto password = Read<EFI_IFR_PASSWORD>(o, len);
        s.minimum = password.MinSize;
        s.maximum = password.MaxSize;
        s.width = static_cast<uint16_t>(2 * password.MaxSize);
        break;
      }
      case EFI_IFR_DATE_OP: s.width = 4; break;
      case EFI_IFR_TIME_OP: s.width = 3; break;
      case EFI_IFR_REF_OP:
        s.target = Read<EFI_IFR_REF>(o, len).FormId;
        // Only the plain form of REF has its target checked; longer forms keep the target but are
        // not matched against this form set.
        if (len == sizeof(EFI_IFR_REF)) {
          formRefs_.push_back({s.target, where_});
        }
        break;
      default: break;
    }
    // Varstore id 0 means the question has no storage, so there is nothing to look up or measure.
    if (s.varstore != 0) {
      const HiiVarstore* store = set_->Varstore(s.varstore);
      if (store == nullptr) {
        return "question " + Hex(s.id) + " uses varstore " + Hex(s.varstore) + ", which is not declared";
      }
      // A question may end exactly at the end of the store: offset 10 with width 2 fits in 12
      // bytes but not in 11.
      if (static_cast<size_t>(s.offset) + s.width > store->size) {
        return "question " + Hex(s.id) + " at offset " + std::to_string(s.offset) + " (" + std::to_string(s.width) +
               " bytes) lies outside " + store->name + " of " + std::to_string(store->size) + " bytes";
      }
    }
    Form().statements.push_back(std::move(s));
    if (scope) {
      // The statement has just been added, so it is the last one. Options and defaults in this
      // scope find it through the index.
      scopes_.push_back({op, static_cast<int>(Form().statements.size()) - 1});
    }
    return "";
  }

  // Returns an empty string so that callers can end with it as their success result.
  std::string Push(uint8_t op, bool scope) {
    if (scope) {
      scopes_.push_back({op, -1});
    }
    return "";
  }

  // Closes the innermost scope and undoes what its opcode set up. Conditions and scopes open and
  // close in step, so the last condition is the one that belongs to a closing condition scope.
  std::string End() {
    if (scopes_.empty()) {
      return "END without an open scope";
    }
    // Copied, because the entry is gone after pop_back.
    const Scope closed = scopes_.back();
    scopes_.pop_back();
    if (IsCondition(closed.op)) {
      if (collecting_ || conditions_.back().expression.empty()) {
        return "a condition without an expression";
      }
      conditions_.pop_back();
    } else if (closed.op == EFI_IFR_FORM_OP) {
      form_ = -1;
    } else if (closed.op == EFI_IFR_FORM_SET_OP) {
      // Done only now that all forms and questions of the set are known, so that a REF may lead to
      // a later form.
      for (const auto& [target, where] : formRefs_) {
        if (formIds_.count(target) == 0) {
          return where + ": REF to form " + Hex(target) + ", which the form set does not have";
        }
      }
      for (const auto& [question, where] : questionRefs_) {
        if (questionIds_.count(question) == 0) {
          return where + ": the condition tests question " + Hex(question) + ", which the form set does not have";
        }
      }
      // Clears everything tied to this form set, so the next one starts with fresh ids and may be
      // opened at all.
      set_ = nullptr;
      formIds_.clear();
      questionIds_.clear();
      formRefs_.clear();
      questionRefs_.clear();
    }
    return "";
  }

  HiiForm& Form() { return set_->forms[static_cast<size_t>(form_)]; }
  // Looks from the innermost scope outwards, so an option inside a condition still reaches the
  // question around it. The pointer is good only until a statement is added to the form.
  HiiStatement* OpenQuestion() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->question >= 0) {
        return &Form().statements[static_cast<size_t>(it->question)];
      }
    }
    return nullptr;
  }

  const uint8_t* p_;
  size_t length_;
  std::vector<HiiFormSet>& out_;
  std::string where_;
  std::vector<Scope> scopes_;
  std::vector<HiiCondition> conditions_;
  bool collecting_ = false;
  HiiFormSet* set_ = nullptr;
  int form_ = -1;
  std::set<EFI_FORM_ID> formIds_;
  std::set<EFI_QUESTION_ID> questionIds_;
  std::vector<std::pair<EFI_FORM_ID, std::string>> formRefs_;
  std::vector<std::pair<EFI_QUESTION_ID, std::string>> questionRefs_;
};

}  // namespace

// Null means the id is not declared; the parser also uses this to detect duplicates. The pointer
// is into varstores and does not survive a change of that list.
const HiiVarstore* HiiFormSet::Varstore(EFI_VARSTORE_ID id) const {
  for (const HiiVarstore& v : varstores) {
    if (v.id == id) {
      return &v;
    }
  }
  return nullptr;
}

const HiiStatement* HiiFormSet::Question(EFI_QUESTION_ID id) const {
  for (const HiiForm& f : forms) {
    for (const HiiStatement& s : f.statements) {
      // The question flag is tested as well, so labels and plain texts are not matched by their id
      // field.
      if (s.question && s.id == id) {
        return &s;
      }
    }
  }
  return nullptr;
}

std::string ParseFormPackage(const uint8_t* package, size_t length, std::vector<HiiFormSet>& out) {
  // Parsing into a local list keeps out unchanged on an error. On success the new form sets are
  // added after those already there.
  std::vector<HiiFormSet> sets;
  std::string error = Parser(package, length, sets).Run();
  if (error.empty()) {
    out.insert(out.end(), sets.begin(), sets.end());
  }
  return error;
}

// Runs the expression in postfix order on a stack of values. For "question 1 equals 5, question 2
// equals 0, AND" with answers 5 and 3, the stack goes 1, then 1 0, then 0, so the condition is
// false.
bool EvaluateCondition(const HiiCondition& condition, const std::function<uint64_t(EFI_QUESTION_ID)>& value) {
  std::vector<uint64_t> stack;
  auto pop = [&stack]() -> uint64_t {
    // An operator with too few operands takes zero for the missing ones instead of reading an
    // empty stack.
    if (stack.empty()) {
      return 0;
    }
    const uint64_t v = stack.back();
    stack.pop_back();
    return v;
  };
  for (const std::vector<uint8_t>& op : condition.expression) {
    switch (op[0]) {
      case EFI_IFR_EQ_ID_VAL_OP: {
        const auto eq = Read<EFI_IFR_EQ_ID_VAL>(op.data(), op.size());
        stack.push_back(value(eq.QuestionId) == eq.Value ? 1 : 0);
        break;
      }
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        const auto list = Read<EFI_IFR_EQ_ID_VAL_LIST>(op.data(), op.size());
        const uint64_t v = value(list.QuestionId);
        bool found = false;
        for (size_t i = 0; i < list.ListLength; ++i) {
          // Entries are two bytes each, low byte first, so entry 2 starts 4 bytes into the list.
          const size_t at = EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL_LIST, ValueList) + 2 * i;
          found = found || v == static_cast<uint64_t>(op[at] | op[at + 1] << 8);
        }
        stack.push_back(found ? 1 : 0);
        break;
      }
      case EFI_IFR_EQ_ID_ID_OP: {
        const auto eq = Read<EFI_IFR_EQ_ID_ID>(op.data(), op.size());
        stack.push_back(value(eq.QuestionId1) == value(eq.QuestionId2) ? 1 : 0);
        break;
      }
      case EFI_IFR_TRUE_OP: stack.push_back(1); break;
      case EFI_IFR_FALSE_OP: stack.push_back(0); break;
      case EFI_IFR_NOT_OP: stack.push_back(pop() == 0 ? 1 : 0); break;
      case EFI_IFR_AND_OP: {
        const uint64_t b = pop(), a = pop();
        stack.push_back(a != 0 && b != 0 ? 1 : 0);
        break;
      }
      case EFI_IFR_OR_OP: {
        const uint64_t b = pop(), a = pop();
        stack.push_back(a != 0 || b != 0 ? 1 : 0);
        break;
      }
      // Pushes false without taking operands off the stack. Since the top value decides, an
      // expression that ends in such an opcode is false.
      default: stack.push_back(0); break;
    }
  }
  // An empty expression counts as false, and values left below the top are ignored.
  return !stack.empty() && stack.back() != 0;
}

}  // namespace zkemu
