// UCS-2 text as UTF-8, for the host tools and the emulator alike (header only: the firmware
// build compiles the string compiler alone with the host compiler).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zktools {

// Every UCS-2 unit becomes one code point of one to three bytes. A surrogate pair becomes the
// character it encodes and a lone surrogate U+FFFD, so the result is always valid UTF-8 (JSON
// writers and terminals refuse anything else).
inline std::string Ucs2ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One character of UTF-8 at text[pos], pos moved past it. nullopt, pos unchanged, for a sequence
// that is cut short, overlong, an encoded surrogate or beyond U+10FFFF.
inline std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const auto c = static_cast<unsigned char>(text[pos]);
  const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || text.size() - pos < length) {
    return std::nullopt;
  }
  char32_t code = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    code = code << 6 | (next & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return code;
}

// UTF-8 as UTF-16: a character beyond the basic plane becomes a surrogate pair (as FAT long
// names and GPT partition names hold it), or makes the text unusable when supplementary is
// false (UEFI strings are UCS-2). Overlong forms, encoded surrogates and broken sequences make
// it unusable too.
inline std::optional<std::u16string> Utf8ToUtf16(std::string_view text, bool supplementary = true) {
  std::u16string out;
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> code = DecodeUtf8(text, pos);
    if (!code || (*code >= 0x10000 && !supplementary)) {
      return std::nullopt;
    }
    if (*code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((*code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((*code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(*code);
    }
  }
  return out;
}

// A NUL-terminated UCS-2 string of the firmware (nullptr reads as empty) as UTF-8.
inline std::string Ucs2ToUtf8(const char16_t* text) {
  std::u16string copy;
  for (; text != nullptr && *text != 0; ++text) {
    copy += *text;
  }
  return Ucs2ToUtf8(copy);
}

}  // namespace zktools
