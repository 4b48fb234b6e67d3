// Errors in a scenario description. A reader that finds a wrong value throws ScenarioError with
// the yaml-cpp mark of the offending node; the loader adds the file name, so every error reaches
// the user as one line "FILE:LINE: what is wrong".
#pragma once

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>

namespace zkemu {

class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string file, int line, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }  // From 1; 0 when unknown.
  const std::string& message() const { return message_; }
  // The same error attributed to a file (the loader's job; readers do not know it).
  ScenarioError InFile(const std::string& file) const { return ScenarioError(file, line_, message_); }

 private:
  std::string file_;
  int line_;
  std::string message_;
};

// Throws a ScenarioError at the node's line.
[[noreturn]] void FailAt(const YAML::Node& node, const std::string& message);
[[noreturn]] void FailAt(const YAML::Mark& mark, const std::string& message);

}  // namespace zkemu
