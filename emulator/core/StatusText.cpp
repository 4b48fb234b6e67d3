/*
 * Gives a status the name zk::StatusName finds, or uppercase hex when it returns null.
 */
#include "emulator/core/StatusText.h"

#include <cstdio>

#include "platform/lib/Print.h"

namespace zkemu {

std::string StatusText(uint64_t status) {
  if (const char* name = zk::StatusName(status)) {
    return name;
  }
  // Room for "0x", 16 digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace zkemu
