// The forms compiler over arbitrary VFR text: a source either compiles, with every opcode
// length and scope consistent, or is refused with a SourceError; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tools/uni/UniSource.h"
#include "tools/vfrcompile/VfrCompiler.h"

namespace {

const zktools::uni::StringTable& Strings() {
  static const zktools::uni::StringTable table = [] {
    std::istringstream in(
        "#langdef en-US \"English\"\n#string STR_NAME #language en-US \"English\"\n"
        "#string STR_TITLE #language en-US \"Main\"\n#string STR_BLANK #language en-US \"\"\n"
        "#string STR_ON #language en-US \"Enabled\"\n#string STR_OFF #language en-US \"Disabled\"\n");
    zktools::uni::Reader reader;
    reader.Read(in, "strings.uni");
    return zktools::uni::Check(reader.Languages(), {}, "strings.uni");
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes;
  try {
    bytes = zktools::vfr::Compile(source, "fuzz.vfr", Strings());
  } catch (const zktools::uni::SourceError&) {
    return 0;
  }
  // A package that compiled walks cleanly: lengths fill it exactly and every scope is closed.
  int depth = 0;
  size_t at = 8;
  while (at < bytes.size()) {
    const size_t length = bytes[at + 1] & 0x7F;
    if (length < 2) {
      __builtin_trap();
    }
    depth += (bytes[at + 1] & 0x80) != 0 ? 1 : 0;
    depth -= bytes[at] == 0x29 ? 1 : 0;
    if (depth < 0) {
      __builtin_trap();
    }
    at += length;
  }
  if (at != bytes.size() || depth != 0) {
    __builtin_trap();
  }
  return 0;
}
