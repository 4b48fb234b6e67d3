// Real tools that judge what the emulator writes (sgdisk, mtools, fsck.fat): run from tests
// through the shell, with mtools told to print names as UTF-8.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zkemu::testing {

// Runs a shell command; its exit status and what it printed (stdout and stderr).
inline int RunTool(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    text.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (output != nullptr) {
    *output = text;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the command printed.
inline std::string ToolOutput(const std::string& command) {
  std::string out;
  RunTool(command, &out);
  return out;
}

// An environment variable (ZK_BINARY_DIR, ZK_SOURCE_DIR from ctest), or "" when unset.
inline std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A file's bytes, or "" when it cannot be read.
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Whether every named tool is installed (scripts/install-deps.sh installs them).
inline bool HaveTools(const std::string& names) { return RunTool("command -v " + names + " >/dev/null") == 0; }

}  // namespace zkemu::testing
