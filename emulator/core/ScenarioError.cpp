/*
 * Formats scenario errors as one line and throws them from yaml-cpp positions.
 */
#include "emulator/core/ScenarioError.h"

namespace zkemu {
namespace {

std::string Format(const std::string& file, int line, const std::string& message) {
  std::string out = file.empty() ? std::string("scenario") : file;
  if (line > 0) {
    out += ":" + std::to_string(line);
  }
  return out + ": " + message;
}

}  // namespace

ScenarioError::ScenarioError(std::string file, int line, const std::string& message)
    : std::runtime_error(Format(file, line, message)), file_(std::move(file)), line_(line), message_(message) {}

void FailAt(const YAML::Mark& mark, const std::string& message) {
  throw ScenarioError("", mark.is_null() ? 0 : mark.line + 1, message);
}

void FailAt(const YAML::Node& node, const std::string& message) { FailAt(node.Mark(), message); }

}  // namespace zkemu
