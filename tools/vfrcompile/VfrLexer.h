// Tokens of a VFR source: identifiers (keywords included), numbers, punctuation. Comments run
// from "//" to the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zktools::vfr {

struct Token {
  enum class Kind { Word, Number, Punct, End };
  Kind kind = Kind::End;
  std::string text;  // the word or punctuation ("==" is one token)
  uint64_t number = 0;
  int line = 0;
};

// Splits a source into tokens; throws zktools::uni::SourceError for a character no token
// starts with or a number that does not fit 64 bits.
std::vector<Token> Tokenize(const std::string& source, const std::string& file);

}  // namespace zktools::vfr
