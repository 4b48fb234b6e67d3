// The string compiler run as the build runs it: good sources give the package array, faulty
// ones are refused with file and line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An exit code of -1 means the tool did not exit normally, for example because a signal ended it.
// No test expects that value, so a crash can't pass for a refusal.
struct RunResult {
  int exitCode = -1;
  std::string errors;
};

// Gives each test an empty working directory and runs the built tool in it as a separate process.
// Run() writes the source and collects the exit code and errors; OutputBytes() is useful only
// after a successful Run().
class UniCompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("ZK_BINARY_DIR");
    // Has to come before the path is built, since a path can't be made from a null pointer. A
    // fatal failure in SetUp also keeps the test body from running.
    ASSERT_NE(binary, nullptr) << "ZK_BINARY_DIR is not set";
    tool_ = fs::path(binary) / "tools" / "unicompile" / "unicompile";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process use the same name in turn.
    dir_ = fs::temp_directory_path() / ("unicompile-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Without this, out.cpp from an earlier test could still be there when a refusal test checks
  // that none was written.
  void TearDown() override { fs::remove_all(dir_); }

  RunResult Run(const std::string& source, const std::string& extra = "") {
    const fs::path input = dir_ / "in.uni";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool starts. Binary mode keeps CRLF and invalid bytes as given.
    std::ofstream(input, std::ios::binary) << source;
    const fs::path errors = dir_ / "errors.txt";
    // The command goes through the shell, which handles the redirection of the error stream and
    // splits extra into separate arguments.
    const std::string command = tool_.string() + " --name Table " + extra + " -o " + (dir_ / "out.cpp").string() + " " +
                                input.string() + " 2>" + errors.string();
    RunResult result;
    const int status = std::system(command.c_str());
    // std::system returns a wait status here, not the exit code itself, so it has to be unpacked.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    result.errors = text.str();
    return result;
  }

  // The bytes of the generated array, read back from the hex initialiser.
  std::vector<uint8_t> OutputBytes() {
    std::ifstream in(dir_ / "out.cpp");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<uint8_t> bytes;
    // The search starts at the initialiser, so hex numbers earlier in the generated text are not
    // taken for data.
    const size_t open = s.find("= {");
    const size_t close = s.find("};", open);
    // Each byte is expected as 0x and two hex digits; the loop moves from one prefix to the next
    // and stops at the closing brace.
    for (size_t at = s.find("0x", open); at != std::string::npos && at < close; at = s.find("0x", at + 2)) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(s.substr(at + 2, 2), nullptr, 16)));
    }
    return bytes;
  }

  fs::path tool_;
  fs::path dir_;
};

// In a raw string the \r\n stays as written, so the compiler sees escapes, not line breaks. The
// last entry also tests a #language on the next line and two adjacent literals that are joined
// into one text.
const char* const kGood = R"(// two languages
#langdef en-US "English"
#langdef de-DE "Deutsch"
#string STR_NAME  #language en-US "English"
#string STR_COUNT #language en-US "%d of %s\r\n100%%"
#string STR_NAME  #language de-DE "Deutsch"
#string STR_COUNT
                  #language de-DE "%d von " "%s\r\n100%%"
)";

// The top byte is widened to unsigned before its shift; as a plain int, a value of 0x80 or more
// would reach the sign bit. The caller must make sure that four bytes are there.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST_F(UniCompileTest, GoodSourceGivesLengthThenOnePackagePerLanguage) {
  const RunResult result = Run(std::string("\xEF\xBB\xBF") + kGood + "\r\n// CRLF and a byte-order mark are fine\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const std::vector<uint8_t> bytes = OutputBytes();
  ASSERT_GE(bytes.size(), 4u);
  // The length counts its own four bytes, so it equals the size of the whole array.
  EXPECT_EQ(Le32(bytes, 0), bytes.size());

  const std::array<std::string, 2> tags = {"en-US", "de-DE"};
  const std::array<std::u16string, 2> second = {u"%d of %s\r\n100%%", u"%d von %s\r\n100%%"};
  const std::array<std::u16string, 2> first = {u"English", u"Deutsch"};
  size_t at = 4;
  for (size_t p = 0; p < tags.size(); ++p) {
    SCOPED_TRACE(tags[p]);
    const uint32_t header = Le32(bytes, at);
    // The header packs the length in the low 24 bits and the package type in the top 8; 0x04 is a
    // string package.
    const size_t length = header & 0xFFFFFF;
    EXPECT_EQ(header >> 24, 0x04u);
    // The tag starts at offset 46 and takes six bytes with its terminator: 46 + 6 = 52. Both tags
    // have five letters, so the value holds for both packages.
    EXPECT_EQ(Le32(bytes, at + 4), 52u);  // header size
    EXPECT_EQ(Le32(bytes, at + 8), 52u);  // string information offset
    for (size_t i = 12; i < 44; ++i) {
      EXPECT_EQ(bytes[at + i], 0) << "language window byte " << i;
    }
    // The language name is string 1, which is why STR_NAME comes first in the source.
    EXPECT_EQ(Le16(bytes, at + 44), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[at + 46])), tags[p]);
    size_t block = at + 52;
    for (const std::u16string& expected : {first[p], second[p]}) {
      // 0x14 marks a block with a single UCS-2 string. Blocks carry no id, so their order alone
      // sets the numbers and has to be the same in each language.
      ASSERT_EQ(bytes[block], 0x14);
      std::u16string text;
      for (block += 1; Le16(bytes, block) != 0; block += 2) {
        text += static_cast<char16_t>(Le16(bytes, block));
      }
      // Steps over the two-byte terminator to the next block's type.
      block += 2;
      EXPECT_EQ(text, expected);
    }
    EXPECT_EQ(bytes[block], 0x00) << "end block";
    // The end block is one byte and must be the last of the package, so the next package starts
    // directly after it.
    EXPECT_EQ(block + 1, at + length);
    at += length;
  }
  EXPECT_EQ(at, bytes.size());
}

// One faulty source, with the line and a part of the message the tool must report. extra holds
// further command-line options.
struct BadSource {
  const char* name;
  std::string source;
  int line;
  const char* message;
  std::string extra = "";
};

class UniCompileRefuses : public UniCompileTest, public ::testing::WithParamInterface<BadSource> {};

const std::string kHead = "#langdef en-US \"English\"\n#langdef fr-FR \"Français\"\n";  // lines 1, 2
const std::string kEnglish =
    "#string STR_NAME #language en-US \"English\"\n"        // line 3
    "#string STR_A    #language en-US \"Value %08lx\"\n"    // line 4
    "#string STR_B    #language en-US \"One\\r\\nTwo\"\n";  // line 5

TEST_P(UniCompileRefuses, WithFileAndLine) {
  const BadSource& bad = GetParam();
  const RunResult result = Run(bad.source, bad.extra);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("in.uni:" + std::to_string(bad.line) + ": error:"), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find(bad.message), std::string::npos) << result.errors;
  // A refused source must leave no output behind, or a build could go on with an incomplete table.
  EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UniCompileRefuses,
    ::testing::Values(
        BadSource{"MissingIdentifier",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_A #language fr-FR \"Valeur %08lx\"\n",
                  7, "fr-FR lacks STR_B (defined for en-US at line 5)"},
        BadSource{"OutOfOrder",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_B #language fr-FR \"Un\\r\\nDeux\"\n"
                      "#string STR_A #language fr-FR \"Valeur %08lx\"\n",
                  8, "STR_A is out of order for fr-FR"},
        BadSource{"Duplicate",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_A #language fr-FR \"Valeur %08lx\"\n"
                      "#string STR_A #language fr-FR \"Valeur %08lx\"\n",
                  8, "STR_A is defined twice for fr-FR (first at line 7)"},
        BadSource{"DuplicateInReference", kHead + kEnglish + "#string STR_A #language en-US \"Again\"\n", 6,
                  "STR_A is defined twice for en-US"},
        BadSource{"SpecifierChanged",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_A #language fr-FR \"Valeur %08x\"\n"
                      "#string STR_B #language fr-FR \"Un\\r\\nDeux\"\n",
                  7, "format specifiers %08x, en-US has %08lx"},
        BadSource{"SpecifierDropped",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_A #language fr-FR \"Valeur\"\n"
                      "#string STR_B #language fr-FR \"Un\\r\\nDeux\"\n",
                  7, "format specifiers none"},
        BadSource{
            "PercentNotEscaped",
            "#langdef en-US \"English\"\n#langdef fr-FR \"Français\"\n#string STR_NAME #language en-US \"English\"\n"
            "#string STR_P #language en-US \"(%d%%)\"\n#string STR_NAME #language fr-FR \"Français\"\n"
            "#string STR_P #language fr-FR \"(%d %)\"\n",
            6, "STR_P for fr-FR has the format specifiers"},
        BadSource{"LineBreakLost",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"Français\"\n#string STR_A #language fr-FR \"Valeur %08lx\"\n"
                      "#string STR_B #language fr-FR \"Un Deux\"\n",
                  8, "breaks lines"},
        BadSource{"UnknownIdentifier", kHead + kEnglish + "#string STR_C #language fr-FR \"Trois\"\n", 6,
                  "STR_C is not defined for en-US"},
        BadSource{"UndeclaredLanguage", kHead + kEnglish + "#string STR_A #language de-DE \"Wert %08lx\"\n", 6,
                  "language de-DE has no #langdef"},
        BadSource{"NameDiffersFromLangdef",
                  kHead + kEnglish +
                      "#string STR_NAME #language fr-FR \"French\"\n#string STR_A #language fr-FR \"Valeur %08lx\"\n"
                      "#string STR_B #language fr-FR \"Un\\r\\nDeux\"\n",
                  6, "must be the language name"},
        BadSource{"UnclosedText", kHead + "#string STR_NAME #language en-US \"English\n", 3, "not closed"},
        BadSource{"UnknownEscape", kHead + "#string STR_NAME #language en-US \"Eng\\qlish\"\n", 3, "unknown escape"},
        BadSource{"InvalidUtf8",
                  kHead + "#string STR_NAME #language en-US \"Fran\xE7"
                          "ais\"\n",
                  3, "invalid UTF-8"},
        BadSource{"BeyondUcs2", kHead + "#string STR_NAME #language en-US \"\xF0\x9F\x98\x80\"\n", 3, "beyond U+FFFF"},
        BadSource{"LanguageOutsideString", kHead + "#language en-US \"English\"\n", 3, "outside a #string"},
        BadSource{"WrongLanguageOrder", kHead + kEnglish, 1, "language 1 must be fr-FR, not en-US",
                  "--languages fr-FR,en-US"}),
    [](const ::testing::TestParamInfo<BadSource>& info) { return std::string(info.param.name); });

}  // namespace
