// The framed boxes the display services draw, as zkemu shows them: a Japanese notice from the
// recovery driver keeps its frame aligned on a terminal, where each of its kana and kanji takes
// two columns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/cli/Command.h"

namespace zkemu {
namespace {

// Terminal columns of UTF-8 text whose characters are ASCII or Japanese (all of which are wide).
size_t TerminalColumns(const std::string& row) {
  size_t columns = 0;
  for (size_t i = 0; i < row.size();) {
    const auto lead = static_cast<unsigned char>(row[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    columns += lead < 0x80 ? 1 : 2;
    i += length;
  }
  return columns;
}

TEST(DialogBox, JapaneseNoticeKeepsItsFrameAligned) {
  const char* source = std::getenv("ZK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/samples/scenarios/no-uefi-boot-option.yaml");
  std::stringstream text;
  text << in.rdbuf();
  std::string yaml = std::regex_replace(text.str(), std::regex("en-US"), "ja-JP");
  const std::string scenario = ::testing::TempDir() + "/notice-ja.yaml";
  std::ofstream(scenario) << yaml;
  std::ostringstream out, err;
  CommandIo io{out, err, "zkemu"};
  ASSERT_EQ(RunZkemu({"zkemu", "boot", "--quiet", scenario}, io), 0) << out.str() << err.str();

  std::vector<std::string> box;
  std::istringstream report(out.str());
  for (std::string line; std::getline(report, line);) {
    const size_t frame = line.find_first_of("+|");
    if (frame != std::string::npos && (line[frame] == '|' || line.compare(frame, 2, "+-") == 0)) {
      box.push_back(line.substr(frame));
    }
  }
  ASSERT_GE(box.size(), 4u) << out.str();
  EXPECT_NE(out.str().find("再起動"), std::string::npos) << out.str();
  for (const std::string& row : box) {
    EXPECT_EQ(TerminalColumns(row), TerminalColumns(box.front())) << row;
    EXPECT_LE(TerminalColumns(row), 80u) << row;
  }
}

}  // namespace
}  // namespace zkemu
