/*
 * Reads and writes the text form of HII configuration strings. The parsing side splits a string at
 * each '&' and checks labels and hex digits on the way: the header parser returns the index where
 * the elements begin, and the element parser continues from there. The writing side builds the
 * same syntax from a GUID, a name, a path and block bytes. Both sides keep the same byte order, so
 * a written string parses back to the same values.
 */
#include "emulator/hii/ConfigStrings.h"

#include <cstring>

namespace zkemu {
namespace {

// Accepts both letter cases, while the writing side puts out upper case only. A result of -1 marks
// a character that is no hex digit.
int Digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A text that ends too early simply does not match. The index at may equal text.size() but not
// exceed it, or compare throws; callers pass positions already known to lie within the text.
bool StartsAt(const std::u16string& text, size_t at, const char16_t* word) {
  const std::u16string w(word);
  return text.compare(at, w.size(), w) == 0;
}

// The hex digits from at up to the next '&' or the end.
std::optional<std::u16string> HexField(const std::u16string& text, size_t at, size_t* next) {
  // An empty field is accepted here and left to the callers: an empty NAME or PATH is fine, while
  // Number refuses an empty OFFSET or WIDTH. *next is set only on success.
  size_t end = text.find(u'&', at);
  if (end == std::u16string::npos) {
    end = text.size();
  }
  std::u16string digits = text.substr(at, end - at);
  for (char16_t c : digits) {
    if (Digit(c) < 0) {
      return std::nullopt;
    }
  }
  *next = end;
  return digits;
}

// Expects digits that HexField has already checked, as it does not look for -1 itself.
std::optional<uint64_t> Number(const std::u16string& digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char16_t c : digits) {
    // With any of the top four bits set, the next shift would lose them. Sixteen digits thus fit,
    // and leading zeros do not count against the limit.
    if (value >> 60 != 0) {
      return std::nullopt;
    }
    value = value << 4 | static_cast<uint64_t>(Digit(c));
  }
  return value;
}

// Writes exactly this many digits, padding with zeros and dropping higher bits: 0x2A in 4 digits
// is "002A".
void PutHex(std::u16string& out, uint64_t value, int digits) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    out += kHex[(value >> (4 * i)) & 0xF];
  }
}
void PutNumber(std::u16string& out, uint64_t value) {
  int digits = 1;
  // Gives the shortest form, with "0" for zero; 0x1F takes two digits. The limit of 16 comes first
  // because a shift by 64 would be undefined.
  while (digits < 16 && (value >> (4 * digits)) != 0) {
    ++digits;
  }
  PutHex(out, value, digits);
}

}  // namespace

std::optional<ConfigHeaderText> ParseConfigHeaderText(const std::u16string& text) {
  ConfigHeaderText header;
  // The length check covers the 32 GUID digits, so the loop below can index up to 36 without
  // looking at the size again.
  if (!StartsAt(text, 0, u"GUID=") || text.size() < 5 + 32) {
    return std::nullopt;
  }
  auto* guid = reinterpret_cast<uint8_t*>(&header.guid);
  for (size_t i = 0; i < 16; ++i) {
    const int high = Digit(text[5 + 2 * i]), low = Digit(text[6 + 2 * i]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    guid[i] = static_cast<uint8_t>(high << 4 | low);
  }
  size_t at = 37;
  if (!StartsAt(text, at, u"&NAME=")) {
    return std::nullopt;
  }
  size_t next = 0;
  auto name = HexField(text, at + 6, &next);
  // Each character takes four digits, so "00530065" is "Se". Groups of four checked digits always
  // convert, which is why the result of Number is dereferenced directly.
  if (!name || name->size() % 4 != 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < name->size(); i += 4) {
    header.name += static_cast<char16_t>(*Number(name->substr(i, 4)));
  }
  at = next;
  if (!StartsAt(text, at, u"&PATH=")) {
    return std::nullopt;
  }
  auto path = HexField(text, at + 6, &next);
  if (!path || path->size() % 2 != 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < path->size(); i += 2) {
    header.path.push_back(static_cast<uint8_t>(*Number(path->substr(i, 2))));
  }
  header.end = next;
  return header;
}

// On a fault the elements before it are still returned, so callers must look at *failedAt and not
// at whether the list is empty.
std::vector<ConfigElement> ParseConfigElements(const std::u16string& text, size_t from, size_t* failedAt) {
  std::vector<ConfigElement> elements;
  size_t at = from;
  *failedAt = text.size();
  while (at < text.size()) {
    ConfigElement element;
    element.at = at;
    size_t next = 0;
    std::optional<std::u16string> offset, width;
    // The order of these terms matters: each HexField moves next to where the following label must
    // start. A width of zero is refused.
    if (!StartsAt(text, at, u"&OFFSET=") || !(offset = HexField(text, at + 8, &next)) || !Number(*offset) ||
        !StartsAt(text, next, u"&WIDTH=") || !(width = HexField(text, next + 7, &next)) || !Number(*width) ||
        *Number(*width) == 0) {
      *failedAt = at;
      return elements;
    }
    element.offset = *Number(*offset);
    element.width = *Number(*width);
    if (StartsAt(text, next, u"&VALUE=")) {
      auto value = HexField(text, next + 7, &next);
      if (!value || value->empty() || value->size() > 2 * element.width) {
        *failedAt = at;
        return elements;
      }
      // Short values are filled with zeros on the left, the most significant side: WIDTH=2 with
      // VALUE=5 becomes "0005" and yields the bytes 05 00.
      std::u16string digits = std::u16string(2 * element.width - value->size(), u'0') + *value;
      std::vector<uint8_t> bytes(element.width);
      for (size_t i = 0; i < element.width; ++i) {
        // The last pair of digits is the first byte.
        const size_t pair = 2 * (element.width - 1 - i);
        bytes[i] = static_cast<uint8_t>(Digit(digits[pair]) << 4 | Digit(digits[pair + 1]));
      }
      element.value = std::move(bytes);
    }
    elements.push_back(std::move(element));
    at = next;
  }
  return elements;
}

std::u16string ConfigHeader(const EFI_GUID& guid, const std::u16string& name, const std::vector<uint8_t>& path) {
  std::u16string out = u"GUID=";
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  for (size_t i = 0; i < 16; ++i) {
    PutHex(out, bytes[i], 2);
  }
  out += u"&NAME=";
  for (char16_t c : name) {
    PutHex(out, c, 4);
  }
  out += u"&PATH=";
  for (uint8_t b : path) {
    PutHex(out, b, 2);
  }
  return out;
}

std::u16string ConfigValueElement(uint64_t offset, uint64_t width, const uint8_t* block) {
  std::u16string out = u"&OFFSET=";
  PutNumber(out, offset);
  out += u"&WIDTH=";
  PutNumber(out, width);
  out += u"&VALUE=";
  // Counts down from width to 1 and subtracts inside, since an unsigned index could never go below
  // zero to end the loop. Block bytes 34 12 come out as "1234".
  for (uint64_t i = width; i > 0; --i) {
    PutHex(out, block[offset + i - 1], 2);
  }
  return out;
}

std::u16string ConfigResponse(const EFI_GUID& guid, const std::u16string& name, const std::vector<uint8_t>& block) {
  // The same path goes into each response; the routing service selects a driver by GUID and name
  // alone.
  static const std::vector<uint8_t> kEndPath = {0x7F, 0xFF, 0x04, 0x00};
  return ConfigHeader(guid, name, kEndPath) + ConfigValueElement(0, block.size(), block.data());
}

}  // namespace zkemu
