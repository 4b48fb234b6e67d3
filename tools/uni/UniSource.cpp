/*
 * Turns string sources into numbered strings and these into binary UEFI string packages. Each file
 * goes through a Parser of its own that appends to the language list held by the Reader, so a set
 * may be spread over several files. Check then takes the first language as the reference, numbers
 * its identifiers from 1 and holds the other languages to it, and BuildPackages writes one package
 * a language from the checked table. Faults surface as a SourceError with file and line, and the
 * first one ends the work.
 */
#include "tools/uni/UniSource.h"

#include <cctype>
#include <fstream>
#include <optional>

#include "tools/common/Ucs2Text.h"

namespace zktools::uni {
namespace {

// Parses one stream, word by word within a line. It holds a reference to the caller's languages,
// so that list must outlive it, and languages read before an error stay in the list.
class Parser {
 public:
  Parser(std::string file, std::vector<Language>& languages) : file_(std::move(file)), languages_(languages) {}

  // The identifier and its #untranslated mark live outside the line loop, so an entry may continue
  // on later lines. A single directive may not: its tag and text are read from the current line
  // only.
  void Parse(std::istream& in) {
    std::string line;
    std::optional<std::string> currentId;  // after "#string NAME", until the next "#string"
    bool untranslated = false;
    while (std::getline(in, line)) {
      ++lineNumber_;
      // getline removes the line feed only, so the carriage return of a CRLF file would otherwise
      // remain at the end.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (lineNumber_ == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        line.erase(0, 3);  // a byte-order mark some editors write
      }
      text_ = line;
      pos_ = 0;
      while (true) {
        SkipSpace();
        // A comment is recognized only where a word could start; `//` inside a quoted text is part
        // of the text. The end test must come first, since Peek compares from `pos_`.
        if (AtEnd() || Peek("//")) {
          break;
        }
        const std::string word = Word();
        if (word == "#langdef") {
          // Ends the open entry, so a #language after a #langdef needs a new #string first.
          currentId.reset();
          ParseLangdef();
        } else if (word == "#string") {
          const std::string id = Word();
          if (!IsIdentifier(id)) {
            Fail("expected a string identifier after #string");
          }
          currentId = id;
          // The mark holds for one identifier. It reaches the #language entries that follow it
          // within that #string and not those stored before it.
          untranslated = false;
        } else if (word == "#untranslated") {
          if (!currentId) {
            Fail("#untranslated outside a #string entry");
          }
          untranslated = true;
        } else if (word == "#language") {
          if (!currentId) {
            Fail("#language outside a #string entry");
          }
          ParseLanguageEntry(*currentId, untranslated);
        } else {
          Fail("unexpected '" + word + "'");
        }
      }
    }
  }

 private:
  static bool IsIdentifier(const std::string& id) {
    if (id.empty() || !(std::isalpha(static_cast<unsigned char>(id[0])) || id[0] == '_')) {
      return false;
    }
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        return false;
      }
    }
    return true;
  }

  void ParseLangdef() {
    // Taken before the tag is read, and stored with the language because Check later reports
    // faults that belong to no single entry here.
    const Location where = Here();
    const std::string tag = Word();
    if (!ValidTag(tag)) {
      Fail("invalid language tag '" + tag + "'");
    }
    // The list spans all files of the Reader, so a language defined again in another file is
    // caught too.
    if (Find(tag) != nullptr) {
      Fail("language " + tag + " is defined twice");
    }
    SkipSpace();
    Language language;
    language.tag = tag;
    language.name = QuotedText();
    language.where = where;
    languages_.push_back(std::move(language));
  }

  void ParseLanguageEntry(const std::string& id, bool untranslated) {
    const Location where = Here();
    const std::string tag = Word();
    // Points into `languages_` and would dangle after a push_back there; nothing is added to that
    // list while this entry is read.
    Language* language = Find(tag);
    if (language == nullptr) {
      Fail("language " + tag + " has no #langdef");
    }
    SkipSpace();
    std::u16string text = QuotedText();
    // Adjacent quoted pieces form one text.
    while (true) {
      SkipSpace();
      if (AtEnd() || text_[pos_] != '"') {
        break;
      }
      text += QuotedText();
    }
    language->entries.push_back(Entry{id, std::move(text), where, untranslated});
  }

  static bool ValidTag(const std::string& tag) {
    // The tag is later written into the package one byte a character with a NUL behind it, which
    // is why only letters, digits and hyphens get through.
    if (tag.empty() || tag.size() > 32) {
      return false;
    }
    for (char c : tag) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) {
        return false;
      }
    }
    return true;
  }

  Language* Find(const std::string& tag) {
    for (Language& language : languages_) {
      if (language.tag == tag) {
        return &language;
      }
    }
    return nullptr;
  }

  // Expects `pos_` on the opening quote and leaves it just behind the closing one. The text must
  // close on the same line.
  std::u16string QuotedText() {
    if (AtEnd() || text_[pos_] != '"') {
      Fail("expected a quoted text");
    }
    ++pos_;
    std::u16string out;
    while (true) {
      if (AtEnd()) {
        Fail("text is not closed with '\"'");
      }
      // Looking at a single byte is enough here: in UTF-8 the bytes of a multi-byte character are
      // all 0x80 or above, so none can pass for a quote or a backslash.
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) {
          Fail("escape at the end of the line");
        }
        const char e = text_[pos_++];
        switch (e) {
          case 'r':
            out += u'\r';
            break;
          case 'n':
            out += u'\n';
            break;
          case 't':
            out += u'\t';
            break;
          case '"':
            out += u'"';
            break;
          case '\\':
            out += u'\\';
            break;
          default:
            Fail(std::string("unknown escape \\") + e);
        }
        continue;
      }
      out += DecodeUtf8();
    }
  }

  // Returns exactly one UCS-2 unit and moves `pos_` past the character's bytes.
  char16_t DecodeUtf8() {
    const std::optional<char32_t> code = zktools::DecodeUtf8(text_, pos_);
    if (!code) {
      Fail("invalid UTF-8");
    }
    if (*code > 0xFFFF) {
      Fail("character beyond U+FFFF cannot be stored in UCS-2");
    }
    // Refusing control characters also keeps NUL out, which would end the string early in the
    // package, where texts are NUL-terminated.
    if (*code < 0x20 && *code != '\t') {
      Fail("control character in a text (write \\r or \\n)");
    }
    return static_cast<char16_t>(*code);
  }

  // Stops at a space or a quote, so `en-US"English"` still splits into tag and text. It never
  // returns an empty word: at the end of the line, or with a quote next, it throws.
  std::string Word() {
    SkipSpace();
    const size_t start = pos_;
    while (!AtEnd() && !std::isspace(static_cast<unsigned char>(text_[pos_])) && text_[pos_] != '"') {
      ++pos_;
    }
    if (start == pos_) {
      Fail("unexpected end of line");
    }
    return text_.substr(start, pos_ - start);
  }

  void SkipSpace() {
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Needs `pos_` within the text, as `compare` throws std::out_of_range beyond the end.
  bool Peek(const char* s) const { return text_.compare(pos_, std::char_traits<char>::length(s), s) == 0; }
  Location Here() const { return Location{file_, lineNumber_}; }
  // Callers use a pointer or optional right after a failed test without another check, which works
  // only because this never returns.
  [[noreturn]] void Fail(const std::string& message) const { throw SourceError(Here(), message); }

  std::string file_;
  std::vector<Language>& languages_;
  // Counts from 1 once reading starts; ReadFile uses 0 for a file that has no line to name.
  int lineNumber_ = 0;
  std::string text_;
  size_t pos_ = 0;
};

// The line-break characters of a text in order; translations break lines as the reference does.
std::u16string LineBreaks(const std::u16string& text) {
  // Keeps "\r\n" and "\n" apart, so a translation must match the kind of break as well as the
  // number.
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\n') {
      out += c;
    }
  }
  return out;
}

// Gives "none" for an empty list so that the message about differing specifiers still reads as a
// sentence.
std::string Join(const std::vector<std::string>& items) {
  if (items.empty()) {
    return "none";
  }
  std::string out;
  for (const std::string& item : items) {
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

// With a required list, the languages must be exactly these in exactly this order; an empty list
// switches the check off.
void CheckOrder(const std::vector<Language>& languages, const std::vector<std::string>& required,
                const std::string& input) {
  if (required.empty()) {
    return;
  }
  for (size_t i = 0; i < required.size(); ++i) {
    // A missing language has no place of its own, so the last one that was defined is named.
    if (i >= languages.size()) {
      throw SourceError(Location{languages.empty() ? input : languages.back().where.file,
                                 languages.empty() ? 1 : languages.back().where.line},
                        "language " + required[i] + " is not defined");
    }
    if (languages[i].tag != required[i]) {
      throw SourceError(languages[i].where,
                        "language " + std::to_string(i + 1) + " must be " + required[i] + ", not " + languages[i].tag);
    }
  }
  // The loop has matched all required languages by now, so the first surplus one sits at index
  // `required.size()`.
  if (languages.size() > required.size()) {
    throw SourceError(languages[required.size()].where, "unexpected language " + languages[required.size()].tag);
  }
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}
// Overwrites four bytes already written; `at + 3` must be inside the vector. It fills in lengths
// known only after the content is out.
void Patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// UEFI 2.x section 33.3.6: package type, string block types.
constexpr uint8_t kPackageStrings = 0x04;
constexpr uint8_t kBlockUcs2 = 0x14;
constexpr uint8_t kBlockSkip1 = 0x22;
constexpr uint8_t kBlockEnd = 0x00;
// 4 bytes of length and type, 4 of header size, 4 of string offset, 32 of language window and 2
// for the name's id.
constexpr uint32_t kFixedHeader = 46;  // package header .. language-name id

}  // namespace

void Reader::Read(std::istream& in, const std::string& file) { Parser(file, languages_).Parse(in); }

void Reader::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw SourceError(Location{path, 0}, "cannot open");
  }
  Read(in, path);
}

// 0 stands for an unknown identifier, as real numbers begin at 1.
uint16_t StringTable::Number(const std::string& id) const {
  const auto found = numbers.find(id);
  return found == numbers.end() ? 0 : found->second;
}

// Numbers the reference first, then runs every language, the reference included, through the same
// loop. That fills `byNumber`, one pointer a string number, with nullptr for a string the language
// leaves to the reference.
StringTable Check(std::vector<Language> languages, const std::vector<std::string>& requiredLanguages,
                  const std::string& input) {
  if (languages.empty()) {
    throw SourceError(Location{input, 1}, "no #langdef in the source");
  }
  CheckOrder(languages, requiredLanguages, input);
  StringTable table;
  table.languages = std::move(languages);
  // Bound only after the move, because it and the pointers in `byNumber` refer to entries inside
  // `table.languages`. That list must not change from here on.
  const Language& reference = table.languages.front();
  for (const Entry& entry : reference.entries) {
    if (table.numbers.count(entry.id) != 0) {
      throw SourceError(entry.where, entry.id + " is defined twice for " + reference.tag);
    }
    // Tested before the push, so the largest number given is 0xFFFE and the cast to uint16_t below
    // loses nothing.
    if (table.ids.size() >= 0xFFFE) {
      throw SourceError(reference.where, "too many strings");
    }
    table.ids.push_back(entry.id);
    table.untranslated.push_back(entry.untranslated);
    // The size after the push is the number: the third identifier gets 3 and sits at index 2.
    table.numbers[entry.id] = static_cast<uint16_t>(table.ids.size());
  }
  if (table.ids.empty()) {
    throw SourceError(reference.where, reference.tag + " defines no string");
  }
  // Every package header names string 1 as its language name, so no language may lack it.
  if (table.untranslated.front()) {
    throw SourceError(reference.entries.front().where, "the language name cannot be #untranslated");
  }
  const size_t count = table.ids.size();
  for (const Language& language : table.languages) {
    const bool isReference = &language == &reference;
    std::vector<const Entry*> byNumber(count, nullptr);
    const Entry* previous = nullptr;
    for (const Entry& entry : language.entries) {
      const uint16_t number = table.Number(entry.id);
      if (number == 0) {
        throw SourceError(entry.where, entry.id + " is not defined for " + reference.tag);
      }
      if (!isReference && entry.untranslated) {
        throw SourceError(entry.where, "#untranslated belongs to " + reference.tag + " only");
      }
      // The marks are kept by index, one below the number.
      if (!isReference && table.untranslated[number - 1]) {
        throw SourceError(entry.where, entry.id + " stays in " + reference.tag + " only (#untranslated); " +
                                           language.tag + " must not define it");
      }
      // Comes before the order check, which would report some repeats as out of order and let a
      // repeat right after itself through, since equal numbers pass there.
      if (byNumber[number - 1] != nullptr) {
        throw SourceError(entry.where, entry.id + " is defined twice for " + language.tag + " (first at line " +
                                           std::to_string(byNumber[number - 1]->where.line) + ")");
      }
      // Gaps are fine, steps back are not: the numbers 1, 3 pass, while 1, 3, 2 fails at the last
      // entry.
      if (previous != nullptr && table.Number(previous->id) > number) {
        throw SourceError(entry.where, entry.id + " is out of order for " + language.tag + ": " + reference.tag +
                                           " has it before " + previous->id);
      }
      byNumber[number - 1] = &entry;
      previous = &entry;
    }
    for (size_t i = 0; i < count; ++i) {
      // The reference has no duplicates at this point, so its entry at index i is the one with
      // number i + 1.
      const Entry& english = reference.entries[i];
      if (byNumber[i] == nullptr) {
        // The only gap allowed; it stays nullptr and BuildPackages writes a skip block for it.
        if (table.untranslated[i]) {
          continue;
        }
        const Location where = language.entries.empty() ? language.where : language.entries.back().where;
        throw SourceError(where, language.tag + " lacks " + table.ids[i] + " (defined for " + reference.tag +
                                     " at line " + std::to_string(english.where.line) + ")");
      }
      const Entry& entry = *byNumber[i];
      const auto specs = FormatSpecifiers(entry.text);
      const auto englishSpecs = FormatSpecifiers(english.text);
      // The lists must agree in order and spelling, since arguments are matched to specifiers by
      // position: "%s %d" differs from "%d %s", and "%5d" from "%d".
      if (specs != englishSpecs) {
        throw SourceError(entry.where, entry.id + " for " + language.tag + " has the format specifiers " +
                                           Join(specs) + ", " + reference.tag + " has " + Join(englishSpecs));
      }
      if (LineBreaks(entry.text) != LineBreaks(english.text)) {
        throw SourceError(entry.where, entry.id + " for " + language.tag + " breaks lines (\\r\\n) differently from " +
                                           reference.tag);
      }
    }
    // `front()` exists and is string 1: that string cannot be #untranslated, so its absence was
    // refused above, and the order check puts it first.
    if (language.entries.front().text != language.name) {
      throw SourceError(language.entries.front().where, table.ids.front() + " for " + language.tag +
                                                            " must be the language name " + Quoted(language.name) +
                                                            " of its #langdef");
    }
    table.byNumber.push_back(std::move(byNumber));
  }
  return table;
}

// Writes the total length, then one package a language in table order. Lengths go out as 0 and are
// patched once the content behind them is complete.
std::vector<uint8_t> BuildPackages(const StringTable& table) {
  std::vector<uint8_t> out;
  Put32(out, 0);  // total length, patched below
  for (size_t l = 0; l < table.languages.size(); ++l) {
    const Language& language = table.languages[l];
    const size_t start = out.size();
    // For "en-US" this is 46 + 5 + 1 = 52.
    const uint32_t headerSize = kFixedHeader + static_cast<uint32_t>(language.tag.size()) + 1;
    Put32(out, 0);  // length and type, patched below
    Put32(out, headerSize);
    Put32(out, headerSize);  // the string information follows the header
    for (int i = 0; i < 16; ++i) {
      Put16(out, 0);  // language window
    }
    Put16(out, 1);  // language name: string 1
    for (char c : language.tag) {
      out.push_back(static_cast<uint8_t>(c));
    }
    out.push_back(0);
    // String numbers are not stored; a reader counts blocks. Each missing entry must therefore
    // still take up one number, or all later strings would shift down.
    for (const Entry* entry : table.byNumber[l]) {
      if (entry == nullptr) {
        out.push_back(kBlockSkip1);
        out.push_back(1);
        continue;
      }
      out.push_back(kBlockUcs2);
      for (char16_t c : entry->text) {
        Put16(out, c);
      }
      Put16(out, 0);
    }
    out.push_back(kBlockEnd);
    const size_t length = out.size() - start;
    // The length shares a 32-bit word with the type and has only 24 bits; a larger value would run
    // into the type byte.
    if (length >= (1u << 24)) {
      throw SourceError(language.where, "string package of " + language.tag + " exceeds 16 MiB");
    }
    Patch32(out, start, static_cast<uint32_t>(length) | (static_cast<uint32_t>(kPackageStrings) << 24));
  }
  // The total includes its own four bytes.
  Patch32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

// Collects printf-style specifiers from left to right, each with its flags, width, precision and
// length, so "%-5.2f V %d" gives "%-5.2f" and "%d". A space counts as a flag: "100% sure" yields
// "% s", and a literal percent sign is written %%.
std::vector<std::string> FormatSpecifiers(const std::u16string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      continue;
    }
    size_t j = i + 1;
    // Tests the character at the current `j`, which is captured by reference and moves on between
    // calls. The 0x80 limit comes before the narrowing cast, as U+016C would otherwise turn into
    // 'l'.
    auto is = [&](const char* set) {
      return j < text.size() && text[j] < 0x80 &&
             std::char_traits<char>::find(set, std::char_traits<char>::length(set), static_cast<char>(text[j])) !=
                 nullptr;
    };
    while (is("-+ #0"))
      ++j;
    while (is("0123456789*"))
      ++j;
    if (is(".")) {
      ++j;
      while (is("0123456789*"))
        ++j;
    }
    while (is("lLhqjzt"))
      ++j;
    // A % at the very end of the text has no conversion character and is kept as "%" alone.
    if (j < text.size()) {
      ++j;  // the conversion character (or the second % of %%)
    }
    std::string spec;
    for (size_t k = i; k < j; ++k) {
      // A character outside ASCII becomes '?', which keeps the specifier printable in a message.
      spec += static_cast<char>(text[k] < 0x80 ? text[k] : '?');
    }
    out.push_back(spec);
    // The loop's own increment then lands on `j`, so the second % of "%%" does not start another
    // specifier.
    i = j - 1;
  }
  return out;
}

// Serves error messages: line breaks become visible escapes so that the message stays on one line.
// Quotes and backslashes inside the text are left as they are, so the result is not meant to be
// parsed again.
std::string Quoted(const std::u16string& text) {
  std::string out = "\"";
  for (char c : Ucs2ToUtf8(text)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace zktools::uni
