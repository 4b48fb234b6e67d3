// UCS-2 text as readable ASCII for comparisons and messages (non-ASCII as \uXXXX).
#pragma once

#include <cstdio>
#include <string>

#include "platform/uefi/Base.h"

namespace zktest {

inline std::string Narrow(const CHAR16* s) {
  if (s == nullptr) {
    return "<null>";
  }
  std::string out;
  for (; *s != 0; ++s) {
    if (*s < 0x80) {
      out += static_cast<char>(*s);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(*s));
      out += escaped;
    }
  }
  return out;
}

}  // namespace zktest
