/*
 * Turns source text into a flat token list in one left-to-right pass. Each turn of the main loop
 * looks at the character at i and either skips it or consumes one whole token, so i and line
 * always describe the next unread character. Errors throw at once, so a caller gets a complete
 * list or none.
 */
#include "tools/vfrcompile/VfrLexer.h"

#include <cctype>

#include "tools/uni/UniSource.h"

namespace zktools::vfr {

std::vector<Token> Tokenize(const std::string& source, const std::string& file) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  // Captures line by reference, so the error reports the line reached when it is called.
  auto fail = [&](const std::string& message) { throw uni::SourceError(uni::Location{file, line}, message); };
  while (i < source.size()) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(c)) {
      ++i;
    } else if (source.compare(i, 2, "//") == 0) {
      // Stops before the newline so that the main loop still counts it.
      while (i < source.size() && source[i] != '\n') {
        ++i;
      }
    } else if (std::isalpha(c) || c == '_' || c == '#') {
      // '#' is accepted only as the first character: "a#b" gives the words "a" and "#b".
      const size_t start = i++;
      while (i < source.size() && (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_')) {
        ++i;
      }
      out.push_back(Token{Token::Kind::Word, source.substr(start, i - start), 0, line});
    } else if (std::isdigit(c)) {
      const size_t start = i;
      int base = 10;
      if (source.compare(i, 2, "0x") == 0 || source.compare(i, 2, "0X") == 0) {
        base = 16;
        i += 2;
      }
      uint64_t value = 0;
      size_t digits = 0;
      while (i < source.size() && std::isxdigit(static_cast<unsigned char>(source[i]))) {
        const char d = source[i];
        const unsigned v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (std::tolower(d) - 'a' + 10);
        if (v >= static_cast<unsigned>(base)) {
          break;
        }
        // Tests before multiplying, since unsigned overflow would wrap silently. After
        // 1844674407370955161, a decimal digit 5 passes and 6 fails.
        if (value > (UINT64_MAX - v) / base) {
          fail("number " + source.substr(start, i - start + 1) + "... does not fit 64 bits");
        }
        value = value * base + v;
        ++digits;
        ++i;
      }
      // Rejects "0x" without digits, and "12ab", where the loop stops at 'a' because 10 >= base.
      if (digits == 0 || (i < source.size() && (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_'))) {
        fail("malformed number");
      }
      out.push_back(Token{Token::Kind::Number, source.substr(start, i - start), value, line});
    } else if (source.compare(i, 2, "==") == 0) {
      out.push_back(Token{Token::Kind::Punct, "==", 0, line});
      i += 2;
    } else if (std::string(",;={}()[]|").find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(Token{Token::Kind::Punct, std::string(1, static_cast<char>(c)), 0, line});
      ++i;
    } else {
      fail(std::string("unexpected character '") + (c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "?") +
           "'");
    }
  }
  // Ends the list even for empty input, so it is never empty.
  out.push_back(Token{Token::Kind::End, "end of file", 0, line});
  return out;
}

}  // namespace zktools::vfr
