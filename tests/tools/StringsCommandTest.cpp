// zkemu strings: the driver's own fetch of a string set, shown for a PlatformLang value.
#include <gtest/gtest.h>

#include <sstream>

#include "emulator/cli/Command.h"

namespace zkemu {
namespace {

// Runs the strings command inside the test process. Strings() puts the program and command names
// before the arguments, captures both output streams and returns them with the exit code, so the
// tests can compare the printed text exactly.
struct CommandRun {
  int code;
  std::string out;
  std::string err;
};

CommandRun Strings(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  CommandIo io{out, err, "zkemu"};
  std::vector<std::string> argv = {"zkemu", "strings"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int code = RunZkemu(argv, io);
  return {code, out.str(), err.str()};
}

TEST(StringsCommandTest, ShowsTheTextsOfTheChosenLanguage) {
  // "43-44" is a range that includes both ends. Ids are right-aligned to four columns, and line
  // breaks inside a text are printed as escapes.
  const CommandRun run = Strings({"RecoveryUiStrings", "--lang", "pt-BR", "1", "43-44", "67"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "RecoveryUiStrings, PlatformLang pt-BR: Português\n"
            "   1  \"Português\"\n"
            "  43  \"A operação foi cancelada pelo utilizador.\"\n"
            "  44  \"Estado da execução: %s\"\n"
            "  67  \"Falharam várias tentativas de transferir ficheiros da rede.\\r\\n\\r\\nO sistema tem de ser "
            "reiniciado antes de voltar a tentar a recuperação.\"\n");
}

TEST(StringsCommandTest, WholeSetWithoutPlatformLangAndBadInput) {
  const CommandRun buttons = Strings({"buttons"});
  ASSERT_EQ(buttons.code, 0) << buttons.err;
  EXPECT_NE(buttons.out.find("PlatformLang absent: English\n"), std::string::npos);
  EXPECT_NE(buttons.out.find("   8  \"Continue\"\n"), std::string::npos);
  // The substr drops the heading line. Id 68 has no text and prints none, whereas id 0 is refused
  // with code 2 because ids start at 1.
  EXPECT_EQ(Strings({"ui", "68"}).out.substr(Strings({"ui", "68"}).out.find('\n') + 1), "  68  none\n");
  EXPECT_EQ(Strings({"NoSuchSet"}).code, 2);
  EXPECT_EQ(Strings({"ui", "0"}).code, 2);
  EXPECT_EQ(Strings({}).code, 2);
}

}  // namespace
}  // namespace zkemu
