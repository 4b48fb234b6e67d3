// The four form sets as the driver registers them and the emulator's HII database reads them:
// the figures other components rely on, the references the database checks, and the commands
// that show them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/cli/Command.h"
#include "emulator/hii/FormPackage.h"
#include "platform/uefi/HiiPackage.h"
#include "setup/forms/FormSets.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;

// The forms package of a generated array (its length prefix removed).
Bytes Package(const UINT8* blob) {
  // The prefix counts its own four bytes, so a total of 104 means a package of 100 bytes, from
  // offset 4 up to but not including offset 104.
  uint32_t total = 0;
  std::memcpy(&total, blob, 4);
  return Bytes(blob + 4, blob + total);
}

// With no error pointer a parse failure fails the test but lets it run on. With one, nothing is
// checked here and the caller has to judge the text, which is empty when the package parsed.
std::vector<zkemu::HiiFormSet> Parse(const Bytes& package, std::string* error = nullptr) {
  std::vector<zkemu::HiiFormSet> sets;
  const std::string e = zkemu::ParseFormPackage(package.data(), package.size(), sets);
  if (error != nullptr) {
    *error = e;
  } else {
    EXPECT_EQ(e, "");
  }
  return sets;
}

// Position of an opcode, counted from the start of the package including its four-byte header, and
// its opcode byte.
struct Opcode {
  size_t at;
  uint8_t op;
};
// Lists the opcodes in file order without looking at scopes, so the breakages can find a place to
// patch without help from the parser under test.
std::vector<Opcode> Walk(const Bytes& package) {
  std::vector<Opcode> out;
  // The low seven bits of an opcode's second byte are its length and the top bit says that it
  // opens a scope: 0x8E is 14 bytes long with a scope. A length below 2 ends the walk, because a
  // length of zero would never advance.
  for (size_t at = 4; at + 1 < package.size() && (package[at + 1] & 0x7F) >= 2; at += package[at + 1] & 0x7F) {
    out.push_back({at, package[at]});
  }
  return out;
}

TEST(SetupFormsTest, EveryQuestionTheDriverHandlesOccursOnceAcrossTheFormSets) {
  const uint16_t handled[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x201C, 0x201D, 0x1006, 0x1007,
                              0x2000, 0x2005, 0x2027, 0x2028, 0x2015, 0x2014, 0xF001, 0x3002, 0x1008,
                              0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E, 0x302D};
  std::map<uint16_t, int> seen;
  for (const FormSetEntry& entry : kFormSets) {
    for (const zkemu::HiiFormSet& set : Parse(Package(entry.forms))) {
      for (const zkemu::HiiForm& form : set.forms) {
        for (const zkemu::HiiStatement& s : form.statements) {
          if (s.question) {
            ++seen[s.id];
            // The callback flag is checked at the first occurrence only. A second one is caught by
            // the count below, so a duplicate does not fail twice.
            if (seen[s.id] == 1 && std::find(std::begin(handled), std::end(handled), s.id) != std::end(handled)) {
              EXPECT_NE(s.flags & EFI_IFR_FLAG_CALLBACK, 0) << std::hex << s.id;
            }
          }
        }
      }
    }
  }
  // Indexing the map creates a zero for an id that was never seen, so a missing question fails as
  // 0 against 1, just as a duplicate fails as 2.
  for (uint16_t id : handled) {
    EXPECT_EQ(seen[id], 1) << std::hex << id;
  }
}

// Each varstore name collects the distinct combinations of id, GUID start and size it is declared
// with. Any disagreement between form sets leaves two strings in the set, while identical
// declarations collapse into one.
TEST(SetupFormsTest, SharedVarstoresKeepTheirIdGuidAndSizeInEveryFormSet) {
  std::map<std::string, std::set<std::string>> shapes;
  std::map<std::string, int> declarations;
  for (const FormSetEntry& entry : kFormSets) {
    for (const zkemu::HiiFormSet& set : Parse(Package(entry.forms))) {
      for (const zkemu::HiiVarstore& v : set.varstores) {
        char shape[80];
        std::snprintf(shape, sizeof shape, "%04X %08X %u", v.id, v.guid.Data1, v.size);
        shapes[v.name].insert(shape);
        ++declarations[v.name];
      }
    }
  }
  for (const auto& [name, set] : shapes) {
    EXPECT_EQ(set.size(), 1u) << name;
  }
  EXPECT_EQ(declarations["PlatformSupport"], 3);
  // Id 0x000A and 39 bytes: the size is that of the PlatformSupport variable the driver writes at
  // start, so both have to change together.
  EXPECT_EQ(*shapes["PlatformSupport"].begin(), "000A FB3B9ECE 39");
}

// A valid package with one change, and what the database says.
struct Breakage {
  const char* name;
  std::function<void(Bytes&)> change;
  // A fragment that must occur somewhere in the error, so the surrounding wording and offsets can
  // vary.
  const char* message;
};

// Offset of the opcode op after skipping nth earlier ones. The counter drops only on a match,
// since the comparison before it short-circuits: with nth 1 the first match lowers it to 0 and the
// second is returned. A missing opcode fails the test and yields 0.
size_t First(const Bytes& p, uint8_t op, size_t nth = 0) {
  for (const Opcode& o : Walk(p)) {
    if (o.op == op && nth-- == 0) {
      return o.at;
    }
  }
  ADD_FAILURE() << "no opcode " << int(op);
  return 0;
}

// The patches use raw offsets. After the two-byte opcode header a question holds prompt and help
// (2 to 5), question id (6), varstore id (8), variable offset (10) and flags (12), all numbers
// little-endian. In the length cases, 0x81 is a length of 1 with the scope bit kept, and 0x7F is a
// length of 127.
const Breakage kBreakages[] = {
    {"LengthBelowHeader", [](Bytes& p) { p[First(p, EFI_IFR_FORM_OP) + 1] = 0x81; }, "length 1 does not fit"},
    {"LengthPastPackage", [](Bytes& p) { p[First(p, EFI_IFR_END_OP, 0) + 1] = 0x7F; }, "does not fit the package"},
    {"ScopeNotClosed", [](Bytes& p) { p.resize(p.size() - 2); }, "is not closed"},
    {"EndWithoutScope", [](Bytes& p) { p.push_back(EFI_IFR_END_OP), p.push_back(2); }, "END without an open scope"},
    {"QuestionOutsideItsVarstore",
     [](Bytes& p) {
       const size_t at = First(p, EFI_IFR_ONE_OF_OP);
       // Variable offset 0x0FF0, which is 4080 and past the end of the question's varstore.
       p[at + 2 + 8] = 0xF0, p[at + 2 + 9] = 0x0F;
     },
     "lies outside"},
    {"UndeclaredVarstore",
     [](Bytes& p) {
       const size_t at = First(p, EFI_IFR_ONE_OF_OP);
       p[at + 2 + 6] = 0x77, p[at + 2 + 7] = 0x77;
     },
     "which is not declared"},
    {"RefToMissingForm",
     [](Bytes& p) {
       const size_t at = First(p, EFI_IFR_REF_OP);
       // A REF's form id follows the 13 bytes of opcode and question headers.
       p[at + 13] = 0x77, p[at + 14] = 0x77;
     },
     "REF to form 0x7777"},
    {"ConditionOnMissingQuestion",
     [](Bytes& p) {
       const size_t at = First(p, EFI_IFR_EQ_ID_VAL_OP);
       // This condition has no question header: the id it tests comes straight after the two-byte
       // opcode header.
       p[at + 2] = 0x77, p[at + 3] = 0x77;
     },
     "tests question 0x7777"},
    {"QuestionIdTwice",
     [](Bytes& p) {
       const size_t first = First(p, EFI_IFR_ONE_OF_OP, 0), second = First(p, EFI_IFR_ONE_OF_OP, 1);
       // Gives the second one-of the id of the first and leaves its storage alone, so the repeated
       // id is the only thing wrong.
       p[second + 6] = p[first + 6], p[second + 7] = p[first + 7];
     },
     "used twice"},
};

class FormsPackageRefused : public ::testing::TestWithParam<Breakage> {};

TEST_P(FormsPackageRefused, WithTheOffendingOpcode) {
  Bytes package = Package(MainForms);
  std::string error;
  Parse(package, &error);
  // Without this check a package that was already broken could satisfy a case with an error its
  // change did not cause.
  ASSERT_EQ(error, "") << "the baseline must parse";
  GetParam().change(package);
  // Some changes lengthen or shorten the package, so the header is rebuilt: size in the low 24
  // bits, type in the top byte. A stale size would be reported in place of the intended error.
  const uint32_t header = static_cast<uint32_t>(package.size()) | (EFI_HII_PACKAGE_FORMS << 24);
  std::memcpy(package.data(), &header, 4);
  Parse(package, &error);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, FormsPackageRefused, ::testing::ValuesIn(kBreakages),
                         [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

struct CommandRun {
  int code;
  std::string out;
  std::string err;
};
// Runs the command inside the test process with its output captured. The program name goes in
// front, as in argv, so callers pass only what follows it.
CommandRun Zkemu(std::vector<std::string> args) {
  std::ostringstream out, err;
  zkemu::CommandIo io{out, err, "zkemu"};
  args.insert(args.begin(), "zkemu");
  const int code = zkemu::RunZkemu(args, io);
  return {code, out.str(), err.str()};
}

TEST(SetupFormsTest, FormsJsonGivesTheCountsOfTheRegisteredPackages) {
  const CommandRun run = Zkemu({"forms", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto root = nlohmann::json::parse(run.out);
  const auto& counts = root["counts"];
  EXPECT_EQ(counts["formSets"], 4);
  EXPECT_EQ(counts["forms"], 48);
  EXPECT_EQ(counts["questions"], 550);
  EXPECT_EQ(counts["callbacks"], 113);
  EXPECT_EQ(counts["hidden"], 194);
  EXPECT_EQ(counts["varstores"], 152);
  EXPECT_EQ(counts["varstoreDeclarations"], 184);
  // The rows add up to the totals above: 1 + 312 + 137 + 100 gives 550 questions, 0 + 111 + 51 +
  // 32 gives 194 hidden ones and 1 + 16 + 15 + 16 gives 48 forms. A changed form needs both places
  // updated.
  struct Expected {
    const char* title;
    const char* guid;
    const char* klass;
    int questions, hidden, forms;
  };
  const Expected sets[] = {
      {"UEFI Drivers", "{23D6D0FE-1F6F-4260-8AE2-5E97BF09B0C9}", "0xC9", 1, 0, 1},
      {"Advanced", "{61F90F18-922D-4F5A-BA21-5D11ED8DD1D5}", "0xC8", 312, 111, 16},
      {"Security", "{D6E5D4DD-1537-4680-B804-676FB7E36DB5}", "0xC2", 137, 51, 15},
      {"Main", "{4D2B0B66-3C1E-4115-B810-30EF8669EB08}", "0xC1", 100, 32, 16},
  };
  // Fatal, because the loop indexes a constant JSON array, which does not check its bounds.
  ASSERT_EQ(root["formSets"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& fs = root["formSets"][i];
    SCOPED_TRACE(sets[i].title);
    EXPECT_EQ(fs["title"], sets[i].title);
    EXPECT_EQ(fs["guid"], sets[i].guid);
    EXPECT_EQ(fs["class"], sets[i].klass);
    EXPECT_EQ(fs["subclass"], "0x0");
    EXPECT_EQ(fs["classGuid"], i == 0 ? "{E58809F8-FBC1-48E2-883A-A30FDC4B441E}" : "{940591D7-BF74-4A56-AFAC-F7A02BEAE023}");
    EXPECT_EQ(fs["defaultStores"], nlohmann::json::array({0, 1}));
    EXPECT_EQ(fs["counts"]["questions"], sets[i].questions);
    EXPECT_EQ(fs["counts"]["hidden"], sets[i].hidden);
    EXPECT_EQ(fs["counts"]["forms"], sets[i].forms);
    // The hidden questions are the numeric flags at the end of the last form, without prompt.
    for (const auto& q : fs["questions"]) {
      if (q["hidden"]) {
        EXPECT_EQ(q["opcode"], "numeric");
        EXPECT_EQ(q["form"], fs["forms"].back()["id"]);
      }
    }
  }
}

TEST(SetupFormsTest, FormsDrawsTheMainFormAndRefusesBadInputInOneLine) {
  const CommandRun main = Zkemu({"forms", "Main", "--form", "0x1"});
  ASSERT_EQ(main.code, 0) << main.err;
  EXPECT_NE(main.out.find("== Main / Main (form 0x1) =="), std::string::npos) << main.out;
  EXPECT_NE(main.out.find("  > System Information\n"), std::string::npos);
  // Apply Custom Defaults and Exit stays suppressed while RestoreApplyDisplay is zero.
  EXPECT_EQ(main.out.find("Apply Custom Defaults"), std::string::npos);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"forms", "Nowhere"}, {"forms", "--form", "x"}, {"forms", "Main", "--form", "0x77"},
        {"forms", "--lang"}, {"forms", "--scenario", "/nonexistent.yaml"}, {"forms", "--bogus"}}) {
    const CommandRun run = Zkemu(bad);
    EXPECT_EQ(run.code, 2) << bad.back();
    // One line for the error, plus one more where the command adds its usage text.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.err.find("usage") == std::string::npos ? 1 : 2)
        << run.err;
  }
}

// Console columns of a drawn line, counted apart from the emulator's own table: a character
// from U+3000 up (CJK, kana, fullwidth forms) takes two, anything else one.
size_t ConsoleColumns(const std::string& s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size();) {
    const auto lead = static_cast<unsigned char>(s[at]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A three-byte sequence led by 0xE3 or above starts at U+3000. So a Cyrillic letter (two
    // bytes) and an ellipsis (lead 0xE2) count one column, a kanji led by 0xE6 counts two.
    n += length == 3 && lead >= 0xE3 ? 2 : 1;
    at += length;
  }
  return n;
}

TEST(SetupFormsTest, FormsLinesUpTheValueColumnInEveryScript) {
  for (const char* lang : {"en-US", "de-DE", "ru-RU", "ja-JA", "zh-CN", "zh-TW"}) {
    SCOPED_TRACE(lang);
    const CommandRun run = Zkemu({"forms", "Advanced", "--lang", lang});
    ASSERT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.out);
    size_t checked = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t value = line.find_first_of("<[");
      // The four leading spaces also ensure that value is at least 4, so value - 1 below cannot
      // wrap.
      if (line.rfind("    ", 0) != 0 || value == std::string::npos) {
        continue;
      }
      // Cuts the padding between prompt and value. If only spaces precede the value, the search
      // gives npos, and adding one wraps it to an empty prompt.
      const std::string prompt = line.substr(0, line.find_last_not_of(' ', value - 1) + 1);
      if (ConsoleColumns(prompt) >= 42) {
        continue;  // a prompt too long for its column pushes its value on
      }
      EXPECT_EQ(ConsoleColumns(line.substr(0, value)), 44u) << line;
      ++checked;
    }
    // Keeps the test from passing when the filter above matches few lines or none.
    EXPECT_GT(checked, 100u);
  }
}

TEST(SetupFormsTest, StringsSetupShowsTheSetupStrings) {
  const CommandRun run = Zkemu({"strings", "setup", "--lang", "en-US", "1", "152", "906"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "SetupStrings, PlatformLang en-US: en-US English\n"
            "   1  \"English\"\n"
            " 152  \"\"\n"
            " 906  \"Main\"\n");
}

}  // namespace
}  // namespace zk::setup
