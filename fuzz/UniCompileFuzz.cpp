// The string compiler's source, through the tool itself (its main is renamed in this build): a
// source either compiles or is refused with "file:line: error"; nothing else may escape.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

int UniCompileMain(int argc, char** argv);

namespace {

std::string Scratch(const char* suffix) { return "/tmp/zk-fuzz-unicompile-" + std::to_string(getpid()) + suffix; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tool reports refused sources on std::cerr; thousands of them would drown libFuzzer's
  // own reports, which go to the stderr descriptor and stay.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = Scratch(".uni");
  static const std::string output = Scratch(".cpp");
  FILE* f = std::fopen(input.c_str(), "wb");
  if (f == nullptr) {
    return 0;
  }
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) {
    return 0;
  }
  std::string args[] = {"unicompile", "--name", "Strings", "-o", output, input};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), nullptr};
  const int status = UniCompileMain(6, argv);
  if (status != 0 && status != 1) {
    __builtin_trap();
  }
  return 0;
}
