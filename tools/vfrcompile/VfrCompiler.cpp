/*
 * Turns the source of one form set into an HII forms package: a UINT32 total length, a package
 * header and a run of IFR opcodes. The tokens are read once by recursive descent, and the parse
 * methods append opcodes to one shared byte buffer in source order, closing each scope they open
 * with an end opcode. Expressions and gotos may name questions and forms that come later, so
 * parsing only records them; a second step then assigns the open question ids, patches ids into
 * the buffer and checks the goto targets. Varstores and strings are looked up at once, so a
 * varstore must be declared before its first use. The first fault found ends the run with a
 * SourceError that carries file and line.
 */
#include "tools/vfrcompile/VfrCompiler.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "platform/uefi/Ifr.h"
#include "tools/vfrcompile/VfrLexer.h"

namespace zktools::vfr {
namespace {

using uni::Location;
using uni::SourceError;

constexpr uint8_t kPackageForms = 0x02;  // EFI_HII_PACKAGE_FORMS
// Marks a question without storage. StorageRef accepts offsets only up to 0xFFFE, so no real
// offset can equal it.
constexpr uint16_t kNoStorageOffset = 0xFFFF;

// Flag words and where each one goes.
struct FlagWord {
  const char* name;
  // Question bits go into the question header, Op bits into the opcode's own Flags field, and
  // Option bits into the flags of a oneof option.
  enum Target { Question, Op, Option } target;
  uint8_t bits;
};
constexpr FlagWord kFlags[] = {
    {"INTERACTIVE", FlagWord::Question, EFI_IFR_FLAG_CALLBACK},
    {"RESET_REQUIRED", FlagWord::Question, EFI_IFR_FLAG_RESET_REQUIRED},
    {"READ_ONLY", FlagWord::Question, EFI_IFR_FLAG_READ_ONLY},
    {"NUMERIC_SIZE_1", FlagWord::Op, EFI_IFR_NUMERIC_SIZE_1},
    {"NUMERIC_SIZE_2", FlagWord::Op, EFI_IFR_NUMERIC_SIZE_2},
    {"NUMERIC_SIZE_4", FlagWord::Op, EFI_IFR_NUMERIC_SIZE_4},
    {"NUMERIC_SIZE_8", FlagWord::Op, EFI_IFR_NUMERIC_SIZE_8},
    {"DISPLAY_UINT_HEX", FlagWord::Op, EFI_IFR_DISPLAY_UINT_HEX},
    {"CHECKBOX_DEFAULT", FlagWord::Op, EFI_IFR_CHECKBOX_DEFAULT},
    {"CHECKBOX_DEFAULT_MFG", FlagWord::Op, EFI_IFR_CHECKBOX_DEFAULT_MFG},
    {"DEFAULT", FlagWord::Option, EFI_IFR_OPTION_DEFAULT},
    {"MANUFACTURING", FlagWord::Option, EFI_IFR_OPTION_DEFAULT_MFG},
};

// The bits of one flags list, split by target. All zero is a valid result and means, among other
// things, a width of one byte.
struct Flags {
  uint8_t question = 0;
  uint8_t op = 0;
  uint8_t option = 0;
};

// A declared varstore, kept under its name in varstores_. Both fields are nonzero once it is
// registered there.
struct Varstore {
  uint16_t id = 0;
  uint16_t size = 0;
};

// A parsed NAME[OFFSET]. The name and line are kept because a reference may fail only in Resolve,
// long after its tokens have been passed.
struct Storage {
  std::string name;
  uint16_t id = 0;
  uint16_t offset = 0;
  int line = 0;
};

// What Resolve needs to know of a question already emitted. Without storage, varstore stays 0 and
// offset 0xFFFF, a pair that no reference can match, since a varid of 0 is refused.
struct Question {
  uint16_t id = 0;  // 0 until assigned
  uint16_t varstore = 0;
  uint16_t offset = kNoStorageOffset;
  size_t idAt = 0;  // where its id lies in the opcodes
};

// A question id still to be filled in within an expression: at is the byte index in ops_ where the
// two bytes of the id go.
struct QuestionRef {
  Storage storage;
  size_t at = 0;
};

// A goto target, checked only after parsing because the form may be defined further down.
struct FormRef {
  uint16_t form = 0;
  int line = 0;
};

// An open suppressif, grayoutif or disableif, with its line so that a missing endif can be
// reported where the block began.
struct Block {
  std::string keyword;
  int line = 0;
};

// Holds the state of a single compilation. Run is meant to be called once per object, since the
// token position, the opcodes and the used ids carry on from where they stand.
class Compiler {
 public:
  Compiler(const std::string& source, const std::string& file, const uni::StringTable& strings)
      : tokens_(Tokenize(source, file)), file_(file), strings_(strings) {}

  std::vector<uint8_t> Run() {
    // Resolve must come after the whole form set is parsed and before the opcodes are copied,
    // because it patches them in place.
    ParseFormSet();
    Resolve();
    std::vector<uint8_t> out(8, 0);
    out.insert(out.end(), ops_.begin(), ops_.end());
    // The package length counts its own 4-byte header but not the total length in front of it.
    // With 100 bytes of opcodes the package is 104 bytes and the total 108.
    const size_t packageLength = ops_.size() + 4;
    if (packageLength >= (1u << 24)) {
      Fail("the forms package exceeds 16 MiB");
    }
    const uint32_t total = static_cast<uint32_t>(out.size());
    // The length takes the low 24 bits and the package type the top 8, hence the 16 MiB limit
    // above. A length of 104 gives 0x02000068. The bytes are copied in host order, so this relies
    // on a little-endian host.
    const uint32_t header = static_cast<uint32_t>(packageLength) | (static_cast<uint32_t>(kPackageForms) << 24);
    std::memcpy(out.data(), &total, 4);
    std::memcpy(out.data() + 4, &header, 4);
    return out;
  }

 private:
  // ---- tokens ----
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the End token instead of passing it, so Peek remains in range however often this is
  // called. The token list must therefore finish with an End token.
  const Token& Next() {
    const Token& t = tokens_[pos_];
    if (t.kind != Token::Kind::End) {
      ++pos_;
    }
    return t;
  }
  bool IsWord(const char* word) const { return Peek().kind == Token::Kind::Word && Peek().text == word; }
  // Compares the whole token and moves on only when it matches, so callers can try one keyword
  // after another. Numbers and the end of input never match.
  bool Accept(const char* text) {
    if (Peek().kind != Token::Kind::Number && Peek().kind != Token::Kind::End && Peek().text == text) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(const char* text) {
    if (!Accept(text)) {
      Fail(std::string("expected '") + text + "', found '" + Peek().text + "'");
    }
  }
  std::string Word() {
    if (Peek().kind != Token::Kind::Word) {
      Fail("expected a name, found '" + Peek().text + "'");
    }
    return Next().text;
  }
  // Checks the range before the caller narrows the result, which is why the casts around its calls
  // lose nothing.
  uint64_t Number(uint64_t maximum, const char* what) {
    if (Peek().kind != Token::Kind::Number) {
      Fail(std::string("expected a number for ") + what + ", found '" + Peek().text + "'");
    }
    const Token& t = Next();
    if (t.number > maximum) {
      Fail(std::string(what) + " " + t.text + " is above " + std::to_string(maximum));
    }
    return t.number;
  }
  // Reports the line of the token that is next to be read. Code that has already moved on and
  // wants an earlier line saves it first and calls FailAt.
  [[noreturn]] void Fail(const std::string& message) const { FailAt(Peek().line, message); }
  [[noreturn]] void FailAt(int line, const std::string& message) const {
    throw SourceError(Location{file_, line}, message);
  }

  // ---- values ----
  EFI_GUID Guid() {
    EFI_GUID g{};
    Expect("{");
    g.Data1 = static_cast<UINT32>(Number(0xFFFFFFFF, "a GUID field"));
    Expect(",");
    g.Data2 = static_cast<UINT16>(Number(0xFFFF, "a GUID field"));
    Expect(",");
    g.Data3 = static_cast<UINT16>(Number(0xFFFF, "a GUID field"));
    Expect(",");
    Expect("{");
    for (int i = 0; i < 8; ++i) {
      if (i != 0) {
        Expect(",");
      }
      g.Data4[i] = static_cast<UINT8>(Number(0xFF, "a GUID byte"));
    }
    Expect("}");
    Expect("}");
    return g;
  }

  // Reads a string reference; a plain 0 stands for no string. Identifiers are numbered from 1, so
  // a lookup result of 0 can only mean that the name is undefined.
  EFI_STRING_ID String() {
    if (Peek().kind == Token::Kind::Number) {
      const int line = Peek().line;
      if (Next().number != 0) {
        FailAt(line, "a string is STRING_TOKEN(NAME) or 0");
      }
      return 0;
    }
    if (!IsWord("STRING_TOKEN")) {
      Fail("expected STRING_TOKEN(NAME), found '" + Peek().text + "'");
    }
    Next();
    Expect("(");
    const int line = Peek().line;
    const std::string name = Word();
    Expect(")");
    const uint16_t number = strings_.Number(name);
    if (number == 0) {
      FailAt(line, "string " + name + " is not defined in the string sources");
    }
    return number;
  }

  // Reads one or more flag words joined by | and ORs each into the field for its target.
  // INTERACTIVE | NUMERIC_SIZE_2 sets the callback bit in question and the size bits in op.
  // Whether a word suits the statement is not decided here; each statement takes the fields it
  // uses.
  Flags FlagList() {
    Flags flags;
    do {
      const int line = Peek().line;
      const std::string name = Word();
      const FlagWord* found = nullptr;
      for (const FlagWord& f : kFlags) {
        if (name == f.name) {
          found = &f;
        }
      }
      if (found == nullptr) {
        FailAt(line, "unknown flag '" + name + "'");
      }
      (found->target == FlagWord::Question ? flags.question
                                           : found->target == FlagWord::Op ? flags.op : flags.option) |= found->bits;
    } while (Accept("|"));
    return flags;
  }

  Storage StorageRef() {
    Storage s;
    s.line = Peek().line;
    s.name = Word();
    // Only varstores declared earlier in the source are found, as the map fills while parsing
    // proceeds.
    const auto found = varstores_.find(s.name);
    if (found == varstores_.end()) {
      FailAt(s.line, "varstore " + s.name + " is not declared in this form set");
    }
    s.id = found->second.id;
    Expect("[");
    s.offset = static_cast<uint16_t>(Number(0xFFFE, "an offset"));
    Expect("]");
    return s;
  }

  // The last byte must lie inside the varstore, so a sum equal to the size is still allowed. In 8
  // bytes, width 2 at offset 6 passes (8) and at offset 7 fails (9). The sum is a size_t and
  // cannot wrap at 16 bits.
  void CheckWidth(const Storage& s, size_t width) const {
    const Varstore& v = varstores_.at(s.name);
    if (s.offset + width > v.size) {
      FailAt(s.line, s.name + "[" + std::to_string(s.offset) + "] of width " + std::to_string(width) +
                         " lies outside varstore " + s.name + " of " + std::to_string(v.size) + " bytes");
    }
  }

  // ---- opcodes ----
  template <typename T>
  size_t Put(T& op, uint8_t code, size_t length, bool scope) {
    // The IFR header keeps the length in seven bits and the scope flag in the eighth, so a longer
    // opcode cannot be expressed.
    if (length > 127) {
      Fail("opcode too long");
    }
    op.Header.OpCode = code;
    op.Header.Length = static_cast<UINT8>(length) & 0x7F;
    op.Header.Scope = scope ? 1 : 0;
    // Callers get an index, not a pointer, because later insertions may move the buffer.
    const size_t at = ops_.size();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&op);
    // Only length bytes are copied, which may be fewer than the struct holds. That is how opcodes
    // with width-dependent or variable-length tails are trimmed.
    ops_.insert(ops_.end(), bytes, bytes + length);
    return at;
  }
  // Closes the innermost open scope. Each Put with scope set to true needs exactly one matching
  // End, or the nesting of everything after it shifts.
  void End() {
    EFI_IFR_END end{};
    Put(end, EFI_IFR_END_OP, sizeof end, false);
  }
  // Emits an operator or constant that consists of the opcode header alone.
  void Operator(uint8_t code) {
    EFI_IFR_OPERATOR op{};
    Put(op, code, sizeof op, false);
  }

  // ---- form set ----
  void ParseFormSet() {
    const int line = Peek().line;
    if (!IsWord("formset")) {
      Fail("expected formset, found '" + Peek().text + "'");
    }
    Next();
    EFI_GUID guid{};
    bool haveGuid = false;
    EFI_STRING_ID title = 0, help = 0;
    std::vector<EFI_GUID> classGuids;
    std::optional<uint16_t> klass, subclass;
    // The attributes may come in any order with optional commas, and a repeated one replaces the
    // earlier value, except classguid, which adds to the list. Since whole tokens are compared,
    // class does not match the start of classguid.
    while (true) {
      if (Accept("guid")) {
        Expect("=");
        guid = Guid();
        haveGuid = true;
      } else if (Accept("title")) {
        Expect("=");
        title = String();
      } else if (Accept("help")) {
        Expect("=");
        help = String();
      } else if (Accept("classguid")) {
        Expect("=");
        // Tested before the next GUID is read, so classes[3] below cannot be overrun.
        if (classGuids.size() == 3) {
          Fail("a form set has at most three class GUIDs");
        }
        classGuids.push_back(Guid());
      } else if (Accept("class")) {
        Expect("=");
        klass = static_cast<uint16_t>(Number(0xFFFF, "class"));
      } else if (Accept("subclass")) {
        Expect("=");
        subclass = static_cast<uint16_t>(Number(0xFFFF, "subclass"));
      } else {
        break;
      }
      Accept(",");
    }
    if (!haveGuid) {
      FailAt(line, "formset needs a guid");
    }
    // Packed, so that the class GUIDs lie directly behind the fixed part, as they do in the
    // opcode.
    struct EFI_PACKED {
      EFI_IFR_FORM_SET head;
      EFI_GUID classes[3];
    } formSet{};
    formSet.head.Guid = guid;
    formSet.head.FormSetTitle = title;
    formSet.head.Help = help;
    // The low bits of Flags tell the reader of the opcode how many class GUIDs follow.
    formSet.head.Flags = static_cast<UINT8>(classGuids.size());
    for (size_t i = 0; i < classGuids.size(); ++i) {
      formSet.classes[i] = classGuids[i];
    }
    formSet.head.Header = {};
    Put(formSet.head, EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), true);
    // The class GUIDs follow the fixed part, which Put copied alone.
    const uint8_t* classBytes = reinterpret_cast<const uint8_t*>(formSet.classes);
    ops_.insert(ops_.end(), classBytes, classBytes + classGuids.size() * sizeof(EFI_GUID));
    // The form set is the first opcode, so index 1 is its length and scope byte. It is rewritten
    // to count the GUIDs just added, and 0x80 keeps the scope bit set. With a fixed part of 23
    // bytes and one GUID, 39 (0x27) becomes 0xA7.
    ops_[1] = static_cast<uint8_t>((sizeof(EFI_IFR_FORM_SET) + classGuids.size() * sizeof(EFI_GUID)) | 0x80);
    // Class and subclass have no opcode of their own; they travel as GUID extension opcodes inside
    // the form set's scope, and only when the source gives them.
    if (klass) {
      EFI_IFR_GUID_CLASS op{};
      op.Guid = gIfrExtensionGuid;
      op.ExtendOpCode = EFI_IFR_EXTEND_OP_CLASS;
      op.Class = *klass;
      Put(op, EFI_IFR_GUID_OP, sizeof op, false);
    }
    if (subclass) {
      EFI_IFR_GUID_SUBCLASS op{};
      op.Guid = gIfrExtensionGuid;
      op.ExtendOpCode = EFI_IFR_EXTEND_OP_SUBCLASS;
      op.SubClass = *subclass;
      Put(op, EFI_IFR_GUID_OP, sizeof op, false);
    }
    while (true) {
      if (Peek().kind == Token::Kind::End) {
        FailAt(line, "formset is not closed with endformset");
      }
      if (Accept("endformset")) {
        Expect(";");
        break;
      }
      // The keyword is only looked at here; the parse method it leads to consumes it.
      const std::string keyword = Peek().text;
      if (keyword == "defaultstore") {
        ParseDefaultStore();
      } else if (keyword == "varstore") {
        ParseVarstore();
      } else if (keyword == "form") {
        ParseForm();
      } else if (IsStatement(keyword) || keyword == "endform" || keyword == "endif") {
        Fail(keyword + " outside a form");
      } else {
        Fail("unknown keyword '" + keyword + "'");
      }
    }
    // Closes the scope opened by the form set opcode, after all its forms.
    End();
    if (Peek().kind != Token::Kind::End) {
      Fail("unexpected '" + Peek().text + "' after endformset");
    }
  }

  void ParseDefaultStore() {
    Next();
    // The name is read and dropped: the opcode identifies the store by its attribute number, which
    // stays 0 when none is given.
    Word();  // the store's name, for the reader
    Accept(",");
    EFI_IFR_DEFAULTSTORE op{};
    while (true) {
      if (Accept("prompt")) {
        Expect("=");
        op.DefaultName = String();
      } else if (Accept("attribute")) {
        Expect("=");
        op.DefaultId = static_cast<UINT16>(Number(0xFFFF, "attribute"));
      } else {
        break;
      }
      Accept(",");
    }
    Expect(";");
    Put(op, EFI_IFR_DEFAULTSTORE_OP, sizeof op, false);
  }

  void ParseVarstore() {
    Next();
    const int line = Peek().line;
    const std::string name = Word();
    // Keeps the opcode within seven length bits and the buffer below: the name starts at byte 22,
    // so 100 characters and the terminator end at 123, under the limit of 127.
    if (name.size() > 100) {
      FailAt(line, "varstore name " + name + " is longer than 100 characters");
    }
    if (varstores_.count(name) != 0) {
      FailAt(line, "varstore " + name + " is declared twice");
    }
    Accept(",");
    Varstore v;
    EFI_GUID guid{};
    bool haveId = false, haveSize = false, haveGuid = false;
    while (true) {
      if (Accept("varid")) {
        Expect("=");
        v.id = static_cast<uint16_t>(Number(0xFFFF, "varid"));
        haveId = true;
      } else if (Accept("size")) {
        Expect("=");
        v.size = static_cast<uint16_t>(Number(0xFFFF, "size"));
        haveSize = true;
      } else if (Accept("guid")) {
        Expect("=");
        guid = Guid();
        haveGuid = true;
      } else {
        break;
      }
      Accept(",");
    }
    Expect(";");
    // Zero also means a field was left out or is unusable: a varid of 0 in a question header says
    // that the question has no storage.
    if (!haveId || v.id == 0 || !haveSize || v.size == 0 || !haveGuid) {
      FailAt(line, "varstore " + name + " needs a nonzero varid, a nonzero size and a guid");
    }
    // Ids must be unique because Resolve matches questions to references by varstore id and
    // offset, not by name.
    for (const auto& [other, existing] : varstores_) {
      if (existing.id == v.id) {
        FailAt(line, "varid " + Hex(v.id) + " of " + name + " is already used by " + std::string(other));
      }
    }
    varstores_[name] = v;
    struct EFI_PACKED {
      EFI_IFR_VARSTORE head;
      char rest[104];
    } op{};
    op.head.Guid = guid;
    op.head.VarStoreId = v.id;
    op.head.Size = v.size;
    std::memcpy(op.head.Name, name.c_str(), name.size() + 1);
    // The opcode ends right after the name's terminator. For a name of five letters that is 22 + 5
    // + 1 = 28 bytes.
    Put(op.head, EFI_IFR_VARSTORE_OP, EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name) + name.size() + 1, false);
  }

  // Used only to choose the message for a word found at form set level: a known statement in the
  // wrong place, or an unknown keyword.
  static bool IsStatement(const std::string& k) {
    static const std::set<std::string> kStatements = {"subtitle", "text",   "goto",     "oneof",    "checkbox",
                                                      "numeric",  "string", "password", "action",   "label",
                                                      "suppressif", "grayoutif", "disableif", "option"};
    return kStatements.count(k) != 0;
  }

  void ParseForm() {
    const int line = Peek().line;
    Next();
    EFI_IFR_FORM op{};
    bool haveId = false;
    while (true) {
      if (Accept("formid")) {
        Expect("=");
        op.FormId = static_cast<UINT16>(Number(0xFFFF, "formid"));
        haveId = true;
      } else if (Accept("title")) {
        Expect("=");
        op.FormTitle = String();
      } else {
        break;
      }
      Accept(",");
    }
    Expect(";");
    if (!haveId || op.FormId == 0) {
      FailAt(line, "form needs a nonzero formid");
    }
    // The set serves twice: a failed insertion shows a duplicate here, and Resolve looks up goto
    // targets in it.
    if (!forms_.insert(op.FormId).second) {
      FailAt(line, "form " + Hex(op.FormId) + " is defined twice");
    }
    Put(op, EFI_IFR_FORM_OP, sizeof op, true);
    // A stack of open conditionals, innermost last. Each entry stands for one scope that its endif
    // must close.
    std::vector<Block> blocks;
    while (true) {
      // Must precede the statement dispatch, so that a forgotten endform is reported at the line
      // where the form began and not as an unknown keyword.
      if (Peek().kind == Token::Kind::End || IsWord("endformset") || IsWord("form")) {
        FailAt(line, "form " + Hex(op.FormId) + " is not closed with endform");
      }
      const int at = Peek().line;
      const std::string keyword = Peek().text;
      if (Accept("endform")) {
        Expect(";");
        if (!blocks.empty()) {
          FailAt(blocks.back().line, blocks.back().keyword + " is not closed with endif before endform");
        }
        break;
      }
      // These wrap whole statements. The condition comes first inside the opened scope, then the
      // statements it governs, up to the End emitted at endif. Single options cannot be wrapped,
      // because the oneof branch reads its options itself.
      if (keyword == "suppressif" || keyword == "grayoutif" || keyword == "disableif") {
        Next();
        EFI_IFR_OPERATOR cond{};
        Put(cond, keyword == "suppressif" ? EFI_IFR_SUPPRESS_IF_OP
                                          : keyword == "grayoutif" ? EFI_IFR_GRAY_OUT_IF_OP : EFI_IFR_DISABLE_IF_OP,
            sizeof cond, true);
        ParseOr();
        Expect(";");
        blocks.push_back(Block{keyword, at});
      } else if (keyword == "endif") {
        Next();
        Expect(";");
        if (blocks.empty()) {
          FailAt(at, "endif without suppressif, grayoutif or disableif");
        }
        blocks.pop_back();
        End();
      } else {
        ParseStatement();
      }
    }
    End();
  }

  // ---- expressions (emitted in postfix order, as IFR evaluates them) ----
  void ParseOr() {
    // The three methods give or the lowest precedence, then and, then not. An operator is emitted
    // after its operands: TRUE or FALSE and not TRUE becomes TRUE, FALSE, TRUE, NOT, AND, OR.
    ParseAnd();
    while (Accept("or")) {
      ParseAnd();
      Operator(EFI_IFR_OR_OP);
    }
  }
  void ParseAnd() {
    ParseNot();
    while (Accept("and")) {
      ParseNot();
      Operator(EFI_IFR_AND_OP);
    }
  }
  // Handles not and the operands themselves. It recurses into itself rather than into ParseOr, so
  // not binds to the nearest operand: not A and B means (not A) and B.
  void ParseNot() {
    if (Accept("not")) {
      ParseNot();
      Operator(EFI_IFR_NOT_OP);
      return;
    }
    if (Accept("(")) {
      ParseOr();
      Expect(")");
    } else if (Accept("TRUE")) {
      Operator(EFI_IFR_TRUE_OP);
    } else if (Accept("FALSE")) {
      Operator(EFI_IFR_FALSE_OP);
    } else if (Accept("ideqval")) {
      const Storage s = StorageRef();
      Expect("==");
      EFI_IFR_EQ_ID_VAL op{};
      op.Value = static_cast<UINT16>(Number(0xFFFF, "a value"));
      // The question id stays 0 in the emitted bytes. The source names a storage place, and the
      // question stored there may not have been read yet, so Resolve writes the id.
      const size_t at = Put(op, EFI_IFR_EQ_ID_VAL_OP, sizeof op, false);
      refs_.push_back(QuestionRef{s, at + EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL, QuestionId)});
    } else if (Accept("ideqvallist")) {
      const Storage s = StorageRef();
      Expect("==");
      // The head holds the first value and more holds the other 59. Sixty is also what the opcode
      // length allows: 6 bytes before the list and 120 of values make 126 of 127.
      struct EFI_PACKED {
        EFI_IFR_EQ_ID_VAL_LIST head;
        UINT16 more[59];
      } op{};
      size_t n = 0;
      // Values follow each other without separators; the first token that is not a number ends the
      // list.
      while (Peek().kind == Token::Kind::Number) {
        if (n == 60) {
          Fail("ideqvallist takes at most 60 values");
        }
        const UINT16 value = static_cast<UINT16>(Number(0xFFFF, "a value"));
        std::memcpy(reinterpret_cast<uint8_t*>(&op.head.ValueList) + 2 * n, &value, 2);
        ++n;
      }
      if (n == 0) {
        Fail("ideqvallist needs at least one value");
      }
      op.head.ListLength = static_cast<UINT16>(n);
      // The length covers just the values given: three of them make 6 + 2 * 3 = 12 bytes.
      const size_t at = Put(op.head, EFI_IFR_EQ_ID_VAL_LIST_OP, EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL_LIST, ValueList) + 2 * n,
                            false);
      refs_.push_back(QuestionRef{s, at + EFI_OFFSET_OF(EFI_IFR_EQ_ID_VAL_LIST, QuestionId)});
    } else {
      Fail("expected an expression, found '" + Peek().text + "'");
    }
  }

  // ---- statements and questions ----
  struct QuestionAttributes {
    std::optional<Storage> storage;
    EFI_STRING_ID prompt = 0, help = 0;
    // Empty when the source gives no id, which leaves the choice to Resolve.
    std::optional<uint16_t> id;
    int idLine = 0;
    Flags flags;
    // Option values are kept here too. The range check waits for NumberAttribute, since the width
    // depends on flags that may come later in the list.
    std::map<std::string, uint64_t> numbers;  // minimum, maximum, step, default, minsize, maxsize
    std::optional<EFI_STRING_ID> config;
    std::optional<EFI_STRING_ID> text;
  };

  // Reads "key = value" pairs, commas optional, while the key is one of keys.
  QuestionAttributes Attributes(const std::set<std::string>& keys) {
    QuestionAttributes a;
    // A word outside keys ends the list without an error. The caller then expects a semicolon, an
    // option or the closing keyword, and reports whatever does not fit.
    while (Peek().kind == Token::Kind::Word && keys.count(Peek().text) != 0) {
      const std::string key = Next().text;
      Expect("=");
      if (key == "varid") {
        a.storage = StorageRef();
      } else if (key == "prompt") {
        a.prompt = String();
      } else if (key == "help") {
        a.help = String();
      } else if (key == "questionid") {
        a.idLine = Peek().line;
        a.id = static_cast<uint16_t>(Number(0xFFFF, "questionid"));
        if (*a.id == 0) {
          FailAt(a.idLine, "question id 0 is reserved");
        }
      } else if (key == "flags") {
        a.flags = FlagList();
      } else if (key == "config") {
        a.config = String();
      } else if (key == "text") {
        a.text = String();
      } else {
        // Each key without a branch above is taken as numeric, so a new key of another kind needs
        // its own branch before this one.
        a.numbers[key] = Number(UINT64_MAX, key.c_str());
      }
      Accept(",");
    }
    return a;
  }

  void EndKeyword(const char* keyword) {
    if (!Accept(keyword)) {
      Fail(std::string("expected ") + keyword + ", found '" + Peek().text + "'");
    }
    Expect(";");
  }

  // Fills a question header and remembers where its id goes.
  EFI_IFR_QUESTION_HEADER Header(const QuestionAttributes& a, size_t width) {
    // Call this once per question, since it claims the explicit id and a second call would report
    // it as a duplicate. The id field itself stays 0 until Resolve. A width of 0 is passed by
    // statements that have no storage.
    EFI_IFR_QUESTION_HEADER q{};
    q.Header.Prompt = a.prompt;
    q.Header.Help = a.help;
    q.Flags = a.flags.question;
    q.VarStoreInfo.VarOffset = kNoStorageOffset;
    if (a.storage) {
      CheckWidth(*a.storage, width);
      q.VarStoreId = a.storage->id;
      q.VarStoreInfo.VarOffset = a.storage->offset;
    }
    if (a.id) {
      // Claiming explicit ids while parsing lets Resolve avoid all of them, including those that
      // appear after a question without an id. As emplace keeps an existing entry, it->second is
      // the line of the first use.
      const auto [it, fresh] = usedIds_.emplace(*a.id, a.idLine);
      if (!fresh) {
        FailAt(a.idLine, "question id " + Hex(*a.id) + " is used twice in this form set (first at line " +
                             std::to_string(it->second) + ")");
      }
    }
    return q;
  }
  // Runs after Put, which supplies the opcode's position. For an opcode at 100 with a 2-byte
  // header, and 4 bytes of prompt and help before the id, idAt is 106.
  void AddQuestion(const QuestionAttributes& a, size_t opAt, size_t questionOffset) {
    Question q;
    q.id = a.id.value_or(0);
    if (a.storage) {
      q.varstore = a.storage->id;
      q.offset = a.storage->offset;
    }
    q.idAt = opAt + questionOffset + EFI_OFFSET_OF(EFI_IFR_QUESTION_HEADER, QuestionId);
    questions_.push_back(q);
  }
  // Must pass before the branches that need storage go on; it is what makes varid mandatory for
  // them.
  void RequireStorage(const QuestionAttributes& a, const char* keyword, int line) {
    if (!a.storage) {
      FailAt(line, std::string(keyword) + " needs varid = NAME[OFFSET]");
    }
  }
  // Returns fallback unchecked when the key is absent, so callers pass one that already fits or
  // test the result themselves.
  uint64_t NumberAttribute(const QuestionAttributes& a, const char* key, uint64_t fallback, uint64_t maximum,
                           int line) {
    const auto it = a.numbers.find(key);
    if (it == a.numbers.end()) {
      return fallback;
    }
    if (it->second > maximum) {
      FailAt(line, std::string(key) + " " + std::to_string(it->second) + " is above " + std::to_string(maximum));
    }
    return it->second;
  }

  // The size bits hold the power of two: the value 2, for four bytes, gives 1 << 2 = 4.
  static size_t WidthOf(uint8_t opFlags) { return size_t{1} << (opFlags & EFI_IFR_NUMERIC_SIZE); }
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
  // 65535.
  static uint64_t MaxOf(size_t width) { return width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1; }
  // The type tells the reader of an option or default how many value bytes follow, so it must
  // agree with the width copied.
  static UINT8 TypeOf(size_t width) {
    return width == 1 ? EFI_IFR_TYPE_NUM_SIZE_8
                      : width == 2 ? EFI_IFR_TYPE_NUM_SIZE_16 : width == 4 ? EFI_IFR_TYPE_NUM_SIZE_32
                                                                           : EFI_IFR_TYPE_NUM_SIZE_64;
  }
  // The three values lie back to back at the chosen width: for width 2 at bytes 0, 2 and 4.
  // Copying the first bytes of each uint64_t takes its low part on a little-endian host.
  static void SetMinMaxStep(MINMAXSTEP_DATA& d, size_t width, uint64_t min, uint64_t max, uint64_t step) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&d);
    std::memcpy(p, &min, width);
    std::memcpy(p + width, &max, width);
    std::memcpy(p + 2 * width, &step, width);
  }

  void ParseStatement() {
    // Question branches share one order: attributes, Header, Put, AddQuestion, any nested opcodes,
    // the closing keyword, End. Nested opcodes must come before End to belong to the question. A
    // goto opens no scope and ends with a semicolon.
    const int line = Peek().line;
    const std::string keyword = Word();
    static const std::set<std::string> kQuestionKeys = {"varid", "prompt", "help", "questionid", "flags"};
    if (keyword == "subtitle") {
      const QuestionAttributes a = Attributes({"text", "help"});
      Expect(";");
      if (!a.text) {
        FailAt(line, "subtitle needs text = STR");
      }
      EFI_IFR_SUBTITLE op{};
      op.Statement.Prompt = *a.text;
      op.Statement.Help = a.help;
      Put(op, EFI_IFR_SUBTITLE_OP, sizeof op, false);
    } else if (keyword == "label") {
      EFI_IFR_GUID_LABEL op{};
      op.Guid = gIfrExtensionGuid;
      op.ExtendOpCode = EFI_IFR_EXTEND_OP_LABEL;
      op.Number = static_cast<UINT16>(Number(0xFFFF, "a label"));
      Expect(";");
      Put(op, EFI_IFR_GUID_OP, sizeof op, false);
    } else if (keyword == "goto") {
      const uint16_t form = static_cast<uint16_t>(Number(0xFFFF, "a form id"));
      Accept(",");
      const QuestionAttributes a = Attributes(kQuestionKeys);
      Expect(";");
      if (a.storage) {
        FailAt(line, "goto has no storage");
      }
      EFI_IFR_REF op{};
      op.Question = Header(a, 0);
      op.FormId = form;
      const size_t at = Put(op, EFI_IFR_REF_OP, sizeof op, false);
      AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_REF, Question));
      // The target may be a later form, so its existence is checked in Resolve.
      formRefs_.push_back(FormRef{form, line});
    } else if (keyword == "oneof") {
      QuestionAttributes a = Attributes(kQuestionKeys);
      RequireStorage(a, "oneof", line);
      const size_t width = WidthOf(a.flags.op);
      EFI_IFR_ONE_OF op{};
      op.Question = Header(a, width);
      op.Flags = a.flags.op;
      SetMinMaxStep(op.data, width, 0, MaxOf(width), 0);
      // The length depends on the width, because the opcode carries only three values of that size
      // and not the whole union.
      const size_t at = Put(op, EFI_IFR_ONE_OF_OP, EFI_IFR_NUMERIC_LENGTH(width), true);
      AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_ONE_OF, Question));
      size_t options = 0;
      while (Accept("option")) {
        const int optionLine = Peek().line;
        const QuestionAttributes o = Attributes({"text", "value", "flags"});
        Expect(";");
        if (o.numbers.count("value") == 0 || !o.text) {
          FailAt(optionLine, "option needs text = STR and value = N");
        }
        EFI_IFR_ONE_OF_OPTION option{};
        option.Option = *o.text;
        option.Flags = o.flags.option;
        option.Type = TypeOf(width);
        // The presence of value was tested above, so the fallback is never used; this call only
        // applies the range of the oneof's width.
        const uint64_t value = NumberAttribute(o, "value", 0, MaxOf(width), optionLine);
        std::memcpy(&option.Value, &value, width);
        Put(option, EFI_IFR_ONE_OF_OPTION_OP, EFI_OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) + width, false);
        ++options;
      }
      if (options == 0) {
        FailAt(line, "oneof needs at least one option");
      }
      EndKeyword("endoneof");
      End();
    } else if (keyword == "checkbox") {
      const QuestionAttributes a = Attributes(kQuestionKeys);
      RequireStorage(a, "checkbox", line);
      EFI_IFR_CHECKBOX op{};
      op.Question = Header(a, 1);
      // Keeps the two default bits and drops other op words that the flags list may have set.
      op.Flags = a.flags.op & (EFI_IFR_CHECKBOX_DEFAULT | EFI_IFR_CHECKBOX_DEFAULT_MFG);
      const size_t at = Put(op, EFI_IFR_CHECKBOX_OP, sizeof op, true);
      AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_CHECKBOX, Question));
      EndKeyword("endcheckbox");
      End();
    } else if (keyword == "numeric") {
      std::set<std::string> keys = kQuestionKeys;
      keys.insert({"minimum", "maximum", "step", "default"});
      const QuestionAttributes a = Attributes(keys);
      RequireStorage(a, "numeric", line);
      const size_t width = WidthOf(a.flags.op);
      // The maximum is settled first because it is the upper bound for the minimum. This
      // guarantees min <= max.
      const uint64_t max = NumberAttribute(a, "maximum", MaxOf(width), MaxOf(width), line);
      const uint64_t min = NumberAttribute(a, "minimum", 0, max, line);
      const uint64_t step = NumberAttribute(a, "step", 0, MaxOf(width), line);
      EFI_IFR_NUMERIC op{};
      op.Question = Header(a, width);
      op.Flags = a.flags.op;
      SetMinMaxStep(op.data, width, min, max, step);
      const size_t at = Put(op, EFI_IFR_NUMERIC_OP, EFI_IFR_NUMERIC_LENGTH(width), true);
      AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_NUMERIC, Question));
      if (a.numbers.count("default") != 0) {
        const uint64_t value = a.numbers.at("default");
        // The width needs no test of its own, as max already fits it.
        if (value < min || value > max) {
          FailAt(line, "default " + std::to_string(value) + " lies outside " + std::to_string(min) + " to " +
                           std::to_string(max));
        }
        // The default is a separate opcode nested in the numeric's scope, trimmed to the width of
        // the question.
        EFI_IFR_DEFAULT d{};
        d.DefaultId = EFI_HII_DEFAULT_CLASS_STANDARD;
        d.Type = TypeOf(width);
        std::memcpy(&d.Value, &value, width);
        Put(d, EFI_IFR_DEFAULT_OP, EFI_OFFSET_OF(EFI_IFR_DEFAULT, Value) + width, false);
      }
      EndKeyword("endnumeric");
      End();
    } else if (keyword == "string" || keyword == "password") {
      std::set<std::string> keys = kQuestionKeys;
      keys.insert({"minsize", "maxsize"});
      const QuestionAttributes a = Attributes(keys);
      RequireStorage(a, keyword.c_str(), line);
      // String sizes are stored in one byte, hence 0xFF. Password sizes have two, and 0x7FFF
      // characters come to 0xFFFE bytes, which a 16-bit varstore size can still cover.
      const uint64_t limit = keyword == "string" ? 0xFF : 0x7FFF;
      const uint64_t maxSize = NumberAttribute(a, "maxsize", 0, limit, line);
      const uint64_t minSize = NumberAttribute(a, "minsize", 0, maxSize, line);
      // Catches both an explicit 0 and a missing maxsize, whose fallback is 0.
      if (maxSize == 0) {
        FailAt(line, keyword + " needs a nonzero maxsize");
      }
      size_t at = 0;
      if (keyword == "string") {
        EFI_IFR_STRING op{};
        // Sizes count UCS-2 characters and storage counts bytes: a maxsize of 20 needs 40 bytes in
        // the varstore.
        op.Question = Header(a, 2 * maxSize);
        op.MinSize = static_cast<UINT8>(minSize);
        op.MaxSize = static_cast<UINT8>(maxSize);
        at = Put(op, EFI_IFR_STRING_OP, sizeof op, true);
        AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_STRING, Question));
      } else {
        EFI_IFR_PASSWORD op{};
        op.Question = Header(a, 2 * maxSize);
        op.MinSize = static_cast<UINT16>(minSize);
        op.MaxSize = static_cast<UINT16>(maxSize);
        at = Put(op, EFI_IFR_PASSWORD_OP, sizeof op, true);
        AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_PASSWORD, Question));
      }
      EndKeyword(keyword == "string" ? "endstring" : "endpassword");
      End();
    } else if (keyword == "action") {
      std::set<std::string> keys = kQuestionKeys;
      keys.insert("config");
      const QuestionAttributes a = Attributes(keys);
      if (a.storage) {
        FailAt(line, "action has no storage");
      }
      EFI_IFR_ACTION op{};
      op.Question = Header(a, 0);
      op.QuestionConfig = a.config.value_or(0);
      // Without config the shorter form of the opcode is emitted, which has no QuestionConfig
      // field. An explicit config = 0 still gives the long form.
      const size_t at = Put(op, EFI_IFR_ACTION_OP, a.config ? sizeof(EFI_IFR_ACTION) : sizeof(EFI_IFR_ACTION_1), true);
      AddQuestion(a, at, EFI_OFFSET_OF(EFI_IFR_ACTION, Question));
      EndKeyword("endaction");
      End();
    } else if (keyword == "text") {
      EFI_IFR_TEXT op{};
      bool first = true;
      // Read here and not through Attributes because text may be given more than once: the first
      // goes to Prompt, a later one to TextTwo. Attributes would keep only the last.
      while (Peek().kind == Token::Kind::Word && (IsWord("help") || IsWord("text"))) {
        const std::string key = Next().text;
        Expect("=");
        const EFI_STRING_ID id = String();
        if (key == "help") {
          op.Statement.Help = id;
        } else if (first) {
          op.Statement.Prompt = id;
          first = false;
        } else {
          op.TextTwo = id;
        }
        Accept(",");
      }
      Expect(";");
      Put(op, EFI_IFR_TEXT_OP, sizeof op, false);
    } else if (keyword == "option") {
      // Options in their proper place are consumed by the oneof branch, so one that arrives here
      // stands outside it.
      FailAt(line, "option outside a oneof");
    } else {
      FailAt(line, "unknown keyword '" + keyword + "'");
    }
  }

  // ---- after the whole form set is read ----
  void Resolve() {
    // Open ids are handed out in source order, counting up past those in use. With 1 and 3 given
    // explicitly, two questions without ids get 2 and 4.
    uint16_t next = 1;
    for (Question& q : questions_) {
      if (q.id == 0) {
        while (usedIds_.count(next) != 0) {
          ++next;
        }
        q.id = next;
        usedIds_.emplace(next, 0);
      }
      // Explicit ids are written here as well, since Header left the field at 0 for every
      // question.
      std::memcpy(ops_.data() + q.idAt, &q.id, 2);
    }
    // Must follow the loop above, because it copies ids that may just have been assigned.
    for (const QuestionRef& r : refs_) {
      const Question* target = nullptr;
      for (const Question& q : questions_) {
        // The first question in source order stored at this varstore and offset wins when several
        // share the place.
        if (q.varstore == r.storage.id && q.offset == r.storage.offset) {
          target = &q;
          break;
        }
      }
      if (target == nullptr) {
        FailAt(r.storage.line, "no question of this form set is stored at " + r.storage.name + "[" +
                                   std::to_string(r.storage.offset) + "]");
      }
      std::memcpy(ops_.data() + r.at, &target->id, 2);
    }
    for (const FormRef& r : formRefs_) {
      if (forms_.count(r.form) == 0) {
        FailAt(r.line, "goto " + Hex(r.form) + ": no such form in this form set");
      }
    }
  }

  static std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::string file_;
  // Held by reference, so the table must outlive the compiler.
  const uni::StringTable& strings_;
  // Grows only at its end. The positions saved in questions_ and refs_ stay valid for that reason;
  // inserting or removing bytes in the middle would break them.
  std::vector<uint8_t> ops_;
  std::map<std::string, Varstore> varstores_;
  std::vector<Question> questions_;
  std::map<uint16_t, int> usedIds_;  // question id -> line of its first use
  std::vector<QuestionRef> refs_;
  std::vector<FormRef> formRefs_;
  std::set<uint16_t> forms_;
};

}  // namespace

// Each call builds a fresh compiler, so nothing carries over between form sets. On a fault the
// exception leaves the caller without a partial package.
std::vector<uint8_t> Compile(const std::string& source, const std::string& file, const uni::StringTable& strings) {
  return Compiler(source, file, strings).Run();
}

}  // namespace zktools::vfr
