// The UNI string sources of the build: reading them, checking every language against the
// reference language, and laying the strings out as HII string packages. Shared by the string
// compiler (which emits the packages) and the forms compiler (which resolves STRING_TOKEN names).
//
// Source (UTF-8), one or more files read in order:
//   #langdef TAG "Name"                      one per language, in package order
//   #string NAME [#untranslated] #language TAG "text" ...
// The first #langdef is the reference language. Its entries fix the identifiers and their
// numbers (from 1, in source order); every other language carries the same identifiers in the
// same order, with the same format specifiers and line breaks, except those the reference marks
// #untranslated, which it must leave out (its package skips them). Identifier 1 is the
// language's own name and must match its #langdef.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zktools::uni {

struct Location {
  std::string file;
  int line = 0;
};

// A fault in a source, reported as "file:line: error: message".
class SourceError : public std::runtime_error {
 public:
  SourceError(const Location& where, const std::string& message)
      : std::runtime_error(where.file + ":" + std::to_string(where.line) + ": error: " + message) {}
};

struct Entry {
  std::string id;
  std::u16string text;
  Location where;
  bool untranslated = false;
};

struct Language {
  std::string tag;
  std::u16string name;
  Location where;
  std::vector<Entry> entries;
};

// Parses source files into their languages. Throws SourceError.
class Reader {
 public:
  void Read(std::istream& in, const std::string& file);
  // Reads a file by path; a file that cannot be opened is a SourceError at line 0.
  void ReadFile(const std::string& path);
  const std::vector<Language>& Languages() const { return languages_; }

 private:
  std::vector<Language> languages_;
};

// The checked strings: identifiers in number order (number = index + 1) and, per language,
// each identifier's entry (nullptr where an untranslated identifier is left out).
struct StringTable {
  std::vector<Language> languages;
  std::vector<std::string> ids;
  std::vector<bool> untranslated;
  std::vector<std::vector<const Entry*>> byNumber;  // [language][number - 1]
  std::map<std::string, uint16_t> numbers;

  // 1-based number of an identifier; 0 when it is not defined.
  uint16_t Number(const std::string& id) const;
};

// Checks the languages (in the order of requiredLanguages when it is not empty) against the
// reference. input names the first file for faults that have no line of their own. Throws
// SourceError.
StringTable Check(std::vector<Language> languages, const std::vector<std::string>& requiredLanguages,
                  const std::string& input);

// The string packages of every language as one array: UINT32 total length (counting itself),
// then one EFI_HII_STRING_PACKAGE per language (header, one UCS-2 block per string, a SKIP1 block
// for every left-out identifier, the end block).
std::vector<uint8_t> BuildPackages(const StringTable& table);

// The format specifiers of a text in order: %%, and % [flags] [width] [.precision] [length]
// conversion.
std::vector<std::string> FormatSpecifiers(const std::u16string& text);

// UTF-8 of a UCS-2 text with \r and \n written as escapes, in quotes, for messages.
std::string Quoted(const std::u16string& text);

}  // namespace zktools::uni
