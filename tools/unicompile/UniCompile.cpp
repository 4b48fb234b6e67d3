// unicompile: compiles a UNI string source into a constant array of HII string packages.
//
// Source (UTF-8):
//   #langdef TAG "Name"                      one per language, in package order
//   #string NAME #language TAG "text" ...    one entry per identifier and language
// The first #langdef is the reference language. Its entries fix the identifiers and their
// numbers (from 1, in source order); every other language must carry the same identifiers in
// the same order, with the same format specifiers and line breaks. Identifier 1 is the
// language's own name and must match its #langdef.
//
// Output: a C++ file defining
//   alignas(4) const UINT8 <Name>[]   UINT32 total length (including itself), then one string
//                                     package per language: header, one UCS-2 block per string,
//                                     the end block.
//   const UINT32 <Name>Size
// Any fault in the source is reported as "file:line: error: ..." and the tool exits with 1.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/Ucs2Text.h"

namespace {

struct Location {
  std::string file;
  int line = 0;
};

struct Entry {
  std::string id;
  std::u16string text;
  Location where;
};

struct Language {
  std::string tag;
  std::u16string name;
  Location where;
  std::vector<Entry> entries;
};

class Failure {
 public:
  Failure(const Location& where, std::string message) : where_(where), message_(std::move(message)) {}
  std::string Text() const { return where_.file + ":" + std::to_string(where_.line) + ": error: " + message_; }

 private:
  Location where_;
  std::string message_;
};

// Shows a text the way the source writes it, for messages.
std::string Quoted(const std::u16string& text) {
  std::string out = "\"";
  for (char c : zktools::Ucs2ToUtf8(text)) {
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

class Parser {
 public:
  explicit Parser(std::string file) : file_(std::move(file)) {}

  std::vector<Language> Parse(std::istream& in) {
    std::string line;
    std::optional<std::string> currentId;  // after "#string NAME", until the next "#string"
    while (std::getline(in, line)) {
      ++lineNumber_;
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
        if (AtEnd() || Peek("//")) {
          break;
        }
        const std::string word = Word();
        if (word == "#langdef") {
          currentId.reset();
          ParseLangdef();
        } else if (word == "#string") {
          const std::string id = Word();
          if (!IsIdentifier(id)) {
            Fail("expected a string identifier after #string");
          }
          currentId = id;
        } else if (word == "#language") {
          if (!currentId) {
            Fail("#language outside a #string entry");
          }
          ParseLanguageEntry(*currentId);
        } else {
          Fail("unexpected '" + word + "'");
        }
      }
    }
    return std::move(languages_);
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
    const Location where = Here();
    const std::string tag = Word();
    if (!ValidTag(tag)) {
      Fail("invalid language tag '" + tag + "'");
    }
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

  void ParseLanguageEntry(const std::string& id) {
    const Location where = Here();
    const std::string tag = Word();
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
    language->entries.push_back(Entry{id, std::move(text), where});
  }

  static bool ValidTag(const std::string& tag) {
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

  char16_t DecodeUtf8() {
    const unsigned char first = static_cast<unsigned char>(text_[pos_]);
    int extra = 0;
    uint32_t code = 0;
    if (first < 0x80) {
      code = first;
    } else if ((first & 0xE0) == 0xC0) {
      code = first & 0x1F;
      extra = 1;
    } else if ((first & 0xF0) == 0xE0) {
      code = first & 0x0F;
      extra = 2;
    } else if ((first & 0xF8) == 0xF0) {
      Fail("character beyond U+FFFF cannot be stored in UCS-2");
    } else {
      Fail("invalid UTF-8");
    }
    ++pos_;
    for (int i = 0; i < extra; ++i) {
      if (AtEnd() || (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
        Fail("invalid UTF-8");
      }
      code = (code << 6) | (static_cast<unsigned char>(text_[pos_]) & 0x3F);
      ++pos_;
    }
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (code >= 0xD800 && code <= 0xDFFF)) {
      Fail("invalid UTF-8");
    }
    if (code < 0x20 && code != '\t') {
      Fail("control character in a text (write \\r or \\n)");
    }
    return static_cast<char16_t>(code);
  }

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
  bool Peek(const char* s) const { return text_.compare(pos_, std::char_traits<char>::length(s), s) == 0; }
  Location Here() const { return Location{file_, lineNumber_}; }
  [[noreturn]] void Fail(const std::string& message) const { throw Failure(Here(), message); }

  std::string file_;
  int lineNumber_ = 0;
  std::string text_;
  size_t pos_ = 0;
  std::vector<Language> languages_;
};

// The format specifiers of a text in order: %%, and % [flags] [width] [.precision] [length]
// conversion.
std::vector<std::string> FormatSpecifiers(const std::u16string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      continue;
    }
    size_t j = i + 1;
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
    if (j < text.size()) {
      ++j;  // the conversion character (or the second % of %%)
    }
    std::string spec;
    for (size_t k = i; k < j; ++k) {
      spec += static_cast<char>(text[k] < 0x80 ? text[k] : '?');
    }
    out.push_back(spec);
    i = j - 1;
  }
  return out;
}

// The line-break characters of a text in order; translations break lines as English does.
std::u16string LineBreaks(const std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\n') {
      out += c;
    }
  }
  return out;
}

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

struct Options {
  std::string input;
  std::string output;
  std::string name;
  std::string nameSpace;
  std::vector<std::string> requiredLanguages;
};

// Checks the languages against the reference and returns the identifiers in number order.
std::vector<std::string> Check(const std::vector<Language>& languages, const Options& options) {
  if (languages.empty()) {
    throw Failure(Location{options.input, 1}, "no #langdef in the source");
  }
  if (!options.requiredLanguages.empty()) {
    for (size_t i = 0; i < options.requiredLanguages.size(); ++i) {
      if (i >= languages.size()) {
        throw Failure(Location{options.input, languages.back().where.line},
                      "language " + options.requiredLanguages[i] + " is not defined");
      }
      if (languages[i].tag != options.requiredLanguages[i]) {
        throw Failure(languages[i].where, "language " + std::to_string(i + 1) + " must be " +
                                              options.requiredLanguages[i] + ", not " + languages[i].tag);
      }
    }
    if (languages.size() > options.requiredLanguages.size()) {
      throw Failure(languages[options.requiredLanguages.size()].where,
                    "unexpected language " + languages[options.requiredLanguages.size()].tag);
    }
  }
  const Language& reference = languages.front();
  std::map<std::string, size_t> number;
  std::vector<std::string> ids;
  for (const Entry& entry : reference.entries) {
    if (number.count(entry.id) != 0) {
      throw Failure(entry.where, entry.id + " is defined twice for " + reference.tag);
    }
    number[entry.id] = ids.size();
    ids.push_back(entry.id);
  }
  if (ids.empty()) {
    throw Failure(reference.where, reference.tag + " defines no string");
  }
  if (ids.size() > 0xFFFE) {
    throw Failure(reference.where, "too many strings");
  }
  for (const Language& language : languages) {
    std::vector<const Entry*> byNumber(ids.size(), nullptr);
    const Entry* previous = nullptr;
    for (const Entry& entry : language.entries) {
      const auto found = number.find(entry.id);
      if (found == number.end()) {
        throw Failure(entry.where, entry.id + " is not defined for " + reference.tag);
      }
      if (byNumber[found->second] != nullptr) {
        throw Failure(entry.where, entry.id + " is defined twice for " + language.tag + " (first at line " +
                                       std::to_string(byNumber[found->second]->where.line) + ")");
      }
      if (previous != nullptr && number[previous->id] > found->second) {
        throw Failure(entry.where, entry.id + " is out of order for " + language.tag + ": " + reference.tag +
                                       " has it before " + previous->id);
      }
      byNumber[found->second] = &entry;
      previous = &entry;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const Entry& english = reference.entries[i];
      if (byNumber[i] == nullptr) {
        const Location where = language.entries.empty() ? language.where : language.entries.back().where;
        throw Failure(where, language.tag + " lacks " + ids[i] + " (defined for " + reference.tag + " at line " +
                                 std::to_string(english.where.line) + ")");
      }
      const Entry& entry = *byNumber[i];
      const auto specs = FormatSpecifiers(entry.text);
      const auto englishSpecs = FormatSpecifiers(english.text);
      if (specs != englishSpecs) {
        throw Failure(entry.where, entry.id + " for " + language.tag + " has the format specifiers " + Join(specs) +
                                       ", " + reference.tag + " has " + Join(englishSpecs));
      }
      if (LineBreaks(entry.text) != LineBreaks(english.text)) {
        throw Failure(entry.where,
                      entry.id + " for " + language.tag + " breaks lines (\\r\\n) differently from " + reference.tag);
      }
    }
    if (language.entries.front().text != language.name) {
      throw Failure(language.entries.front().where, ids.front() + " for " + language.tag +
                                                        " must be the language name " + Quoted(language.name) +
                                                        " of its #langdef");
    }
  }
  return ids;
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
void Patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

constexpr uint8_t kPackageStrings = 0x04;
constexpr uint8_t kBlockUcs2 = 0x14;
constexpr uint8_t kBlockEnd = 0x00;
constexpr uint32_t kFixedHeader = 46;  // package header .. language-name id

std::vector<uint8_t> BuildArray(const std::vector<Language>& languages, const Options& options) {
  std::vector<uint8_t> out;
  Put32(out, 0);  // total length, patched below
  for (const Language& language : languages) {
    const size_t start = out.size();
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
    for (const Entry& entry : language.entries) {
      out.push_back(kBlockUcs2);
      for (char16_t c : entry.text) {
        Put16(out, c);
      }
      Put16(out, 0);
    }
    out.push_back(kBlockEnd);
    const size_t length = out.size() - start;
    if (length >= (1u << 24)) {
      throw Failure(language.where, "string package of " + language.tag + " exceeds 16 MiB");
    }
    Patch32(out, start, static_cast<uint32_t>(length) | (static_cast<uint32_t>(kPackageStrings) << 24));
  }
  (void)options;
  Patch32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

std::string Render(const std::vector<uint8_t>& bytes, const std::vector<std::string>& ids, const Options& options) {
  std::ostringstream out;
  out << "// Generated by unicompile from " << options.input << "; do not edit.\n"
      << "// " << ids.size() << " strings: ";
  for (size_t i = 0; i < ids.size(); ++i) {
    out << (i == 0 ? "" : ", ") << (i + 1) << " " << ids[i];
  }
  out << "\n#include \"platform/uefi/Base.h\"\n\n";
  if (!options.nameSpace.empty()) {
    out << "namespace " << options.nameSpace << " {\n\n";
  }
  out << "extern const UINT8 " << options.name << "[];\n"
      << "extern const UINT32 " << options.name << "Size;\n\n"
      << "alignas(4) const UINT8 " << options.name << "[" << bytes.size() << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      out << "\n   ";
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X,", bytes[i]);
    out << hex;
  }
  out << "\n};\n\nconst UINT32 " << options.name << "Size = " << bytes.size() << ";\n";
  if (!options.nameSpace.empty()) {
    out << "\n}  // namespace " << options.nameSpace << "\n";
  }
  return out.str();
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

int Usage() {
  std::cerr << "usage: unicompile --name SYMBOL [--namespace NS] [--languages TAG,TAG,...] -o OUTPUT.cpp INPUT.uni\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw std::runtime_error(arg + " needs a value");
      }
      return argv[++i];
    };
    try {
      if (arg == "--name") {
        options.name = value();
      } else if (arg == "--namespace") {
        options.nameSpace = value();
      } else if (arg == "--languages") {
        options.requiredLanguages = Split(value());
      } else if (arg == "-o" || arg == "--output") {
        options.output = value();
      } else if (!arg.empty() && arg[0] == '-') {
        return Usage();
      } else if (options.input.empty()) {
        options.input = arg;
      } else {
        return Usage();
      }
    } catch (const std::exception& e) {
      std::cerr << "unicompile: " << e.what() << "\n";
      return Usage();
    }
  }
  if (options.input.empty() || options.output.empty() || options.name.empty()) {
    return Usage();
  }
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    std::cerr << options.input << ": error: cannot open\n";
    return 1;
  }
  try {
    Parser parser(options.input);
    const std::vector<Language> languages = parser.Parse(in);
    const std::vector<std::string> ids = Check(languages, options);
    const std::string text = Render(BuildArray(languages, options), ids, options);
    const std::string temporary = options.output + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) {
        std::cerr << options.output << ": error: cannot write\n";
        return 1;
      }
    }
    if (std::rename(temporary.c_str(), options.output.c_str()) != 0) {
      std::cerr << options.output << ": error: cannot write\n";
      return 1;
    }
  } catch (const Failure& failure) {
    std::cerr << failure.Text() << "\n";
    return 1;
  }
  return 0;
}
