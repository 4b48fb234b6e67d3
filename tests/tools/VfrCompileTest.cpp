// The forms compiler: a small form set compiled and read back opcode by opcode, and the faults
// it must refuse with file and line, each row the valid baseline with one change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/uefi/Ifr.h"
#include "tools/uni/UniSource.h"
#include "tools/vfrcompile/VfrCompiler.h"

namespace zktools::vfr {
namespace {

// Numbers follow the order of the entries: STR_NAME is 1, STR_TITLE 2, STR_BLANK 3, STR_FAST 4,
// STR_ON 5 and STR_OFF 6. The form set test compares against 2 and 3, so a new string belongs at
// the end.
uni::StringTable Strings() {
  std::istringstream in(
      "#langdef en-US \"English\"\n"
      "#string STR_NAME #language en-US \"English\"\n"
      "#string STR_TITLE #language en-US \"Main\"\n"
      "#string STR_BLANK #language en-US \"\"\n"
      "#string STR_FAST #language en-US \"Fast Boot\"\n"
      "#string STR_ON #language en-US \"Enabled\"\n"
      "#string STR_OFF #language en-US \"Disabled\"\n");
  uni::Reader reader;
  reader.Read(in, "en-US.uni");
  return uni::Check(reader.Languages(), {}, "en-US.uni");
}

// Line numbers matter: the refusal rows name them.
const std::string kBaseline =
    "formset guid = {0x4D2B0B66, 0x3C1E, 0x4115, {0xB8, 0x10, 0x30, 0xEF, 0x86, 0x69, 0xEB, 0x08}},\n"  // 1
    "  title = STRING_TOKEN(STR_TITLE), help = STRING_TOKEN(STR_BLANK),\n"                               // 2
    "  classguid = {0x940591D7, 0xBF74, 0x4A56, {0xAF, 0xAC, 0xF7, 0xA0, 0x2B, 0xEA, 0xE0, 0x23}},\n"   // 3
    "  class = 0xC1, subclass = 0,\n"                                                                    // 4
    "  defaultstore Standard, prompt = 0, attribute = 0;\n"                                              // 5
    "  varstore ZK_BootOptions, varid = 0x6, size = 6,\n"                                                // 6
    "    guid = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};\n"      // 7
    "  form formid = 0x1, title = STRING_TOKEN(STR_TITLE);\n"                                            // 8
    "    suppressif ideqval ZK_BootOptions[5] == 1 and not FALSE;\n"                                     // 9
    "      oneof varid = ZK_BootOptions[2], prompt = STRING_TOKEN(STR_FAST),\n"                          // 10
    "          help = STRING_TOKEN(STR_BLANK), questionid = 0x3002, flags = INTERACTIVE,\n"              // 11
    "        option text = STRING_TOKEN(STR_OFF), value = 0, flags = DEFAULT;\n"                         // 12
    "        option text = STRING_TOKEN(STR_ON), value = 1;\n"                                           // 13
    "      endoneof;\n"                                                                                   // 14
    "    endif;\n"                                                                                        // 15
    "    goto 0x2, prompt = STRING_TOKEN(STR_FAST), help = STRING_TOKEN(STR_BLANK);\n"                   // 16
    "    label 0xF;\n"                                                                                    // 17
    "  endform;\n"                                                                                        // 18
    "  form formid = 0x2, title = STRING_TOKEN(STR_FAST);\n"                                             // 19
    "    disableif TRUE;\n"                                                                               // 20
    "      numeric varid = ZK_BootOptions[4], prompt = 0, help = 0, questionid = 0x1,\n"                 // 21
    "          flags = NUMERIC_SIZE_2, minimum = 0, maximum = 0xFFFF, endnumeric;\n"                     // 22
    "      numeric varid = ZK_BootOptions[5], prompt = 0, help = 0, minimum = 0, maximum = 255,\n"        // 23
    "          default = 3, endnumeric;\n"                                                                // 24
    "    endif;\n"                                                                                        // 25
    "  endform;\n"                                                                                        // 26
    "endformset;\n";                                                                                      // 27

// One opcode as found in the compiled bytes. `at` counts from the start of the whole output, not
// of the package, so it can be passed straight to At.
struct Op {
  uint8_t code;
  size_t at;
  // Includes the two header bytes, so `at + length` is where the next opcode starts.
  size_t length;
  // Set when the opcode opens a scope that a later end opcode has to close.
  bool scope;
};

// Splits the output into opcodes using nothing but the two header bytes each one starts with: the
// code, then the length in the low seven bits and the scope flag in the top bit. It knows no
// opcode by its meaning, so a wrong length shows up as a wrong list of codes further on.
std::vector<Op> Walk(const std::vector<uint8_t>& bytes) {
  std::vector<Op> out;
  // The first opcode follows the 4-byte total length and the 4-byte package header.
  for (size_t at = 8; at < bytes.size();) {
    const size_t length = bytes[at + 1] & 0x7F;
    // A length below 2 cannot even cover the header, and a length of 0 would keep the loop at the
    // same place for good.
    if (length < 2) {
      ADD_FAILURE() << "opcode length " << length << " at " << at;
      break;
    }
    out.push_back(Op{bytes[at], at, length, (bytes[at + 1] & 0x80) != 0});
    at += length;
  }
  return out;
}

// The opcode at `at`; variable-length opcodes are shorter than their struct, the rest is zero.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  // The copy is bounded by the end of the whole output, not by the end of the opcode, so compare
  // only fields that the opcode's own length covers. `at` must not exceed the size, or the
  // subtraction wraps around. Copying also avoids reading a struct through a misaligned pointer.
  std::memcpy(&value, bytes.data() + at, std::min(sizeof value, bytes.size() - at));
  return value;
}

// Checks the output from the outside in: first the two lengths, then the nesting and order of the
// opcodes, and last single fields. The indices into `ops` in the last part are positions in the
// `expected` list, so an opcode added to the baseline moves all that follow it.
TEST(VfrCompileTest, FormSetBecomesOnePackageOfBalancedOpcodesWithResolvedReferences) {
  const std::vector<uint8_t> bytes = Compile(kBaseline, "main.vfr", Strings());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(At<uint32_t>(bytes, 0), bytes.size());
  // The package length leaves out the 4-byte total in front of it; the package type sits in the
  // top byte of the same word.
  EXPECT_EQ(At<uint32_t>(bytes, 4), (bytes.size() - 4) | (0x02u << 24));

  const std::vector<Op> ops = Walk(bytes);
  std::vector<uint8_t> codes;
  int depth = 0;
  for (const Op& op : ops) {
    codes.push_back(op.code);
    // An opcode with the scope bit adds one level and an end opcode removes one. Checking inside
    // the loop catches an end that comes before its opening, which a final depth of 0 alone would
    // miss.
    depth += op.scope ? 1 : 0;
    depth -= op.code == EFI_IFR_END_OP ? 1 : 0;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  // Conditions come out in postfix order: `ideqval ... and not FALSE` becomes the comparison,
  // FALSE, NOT, AND. The end opcodes close, in turn, the oneof, the suppressif, the first form,
  // each of the two numerics, the disableif, the second form and the form set.
  const std::vector<uint8_t> expected = {
      EFI_IFR_FORM_SET_OP, EFI_IFR_GUID_OP, EFI_IFR_GUID_OP, EFI_IFR_DEFAULTSTORE_OP, EFI_IFR_VARSTORE_OP,
      EFI_IFR_FORM_OP, EFI_IFR_SUPPRESS_IF_OP, EFI_IFR_EQ_ID_VAL_OP, EFI_IFR_FALSE_OP, EFI_IFR_NOT_OP,
      EFI_IFR_AND_OP, EFI_IFR_ONE_OF_OP, EFI_IFR_ONE_OF_OPTION_OP, EFI_IFR_ONE_OF_OPTION_OP, EFI_IFR_END_OP,
      EFI_IFR_END_OP, EFI_IFR_REF_OP, EFI_IFR_GUID_OP, EFI_IFR_END_OP, EFI_IFR_FORM_OP, EFI_IFR_DISABLE_IF_OP,
      EFI_IFR_TRUE_OP, EFI_IFR_NUMERIC_OP, EFI_IFR_END_OP, EFI_IFR_NUMERIC_OP, EFI_IFR_DEFAULT_OP, EFI_IFR_END_OP,
      EFI_IFR_END_OP, EFI_IFR_END_OP, EFI_IFR_END_OP};
  EXPECT_EQ(codes, expected);

  const auto formSet = At<EFI_IFR_FORM_SET>(bytes, ops[0].at);
  // The class GUID is appended to the fixed struct, and the Flags value of 1 below tells how many
  // such GUIDs follow.
  EXPECT_EQ(ops[0].length, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID));
  EXPECT_EQ(formSet.FormSetTitle, 2);
  EXPECT_EQ(formSet.Help, 3);
  EXPECT_EQ(formSet.Flags, 1);
  EXPECT_EQ(At<EFI_IFR_GUID_CLASS>(bytes, ops[1].at).Class, 0xC1);
  const auto varstore = At<EFI_IFR_VARSTORE>(bytes, ops[4].at);
  EXPECT_EQ(varstore.VarStoreId, 6);
  EXPECT_EQ(varstore.Size, 6);
  // The name starts after 2 header bytes, 16 of GUID, 2 of id and 2 of size, which makes 22.
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + ops[4].at + 22), "ZK_BootOptions");

  // Questions without an id take the lowest unused ones in source order: the goto 2, the
  // hidden ZK_BootOptions[5] (the condition's target, defined after it) 3.
  EXPECT_EQ(At<EFI_IFR_EQ_ID_VAL>(bytes, ops[7].at).QuestionId, 3);
  const auto oneOf = At<EFI_IFR_ONE_OF>(bytes, ops[11].at);
  // The oneof names no size flag and gets a width of one byte, which also decides how long its
  // minimum, maximum and step fields are.
  EXPECT_EQ(ops[11].length, EFI_IFR_NUMERIC_LENGTH(1));
  EXPECT_EQ(oneOf.Question.QuestionId, 0x3002);
  EXPECT_EQ(oneOf.Question.VarStoreId, 6);
  EXPECT_EQ(oneOf.Question.VarStoreInfo.VarOffset, 2);
  EXPECT_EQ(oneOf.Question.Flags, EFI_IFR_FLAG_CALLBACK);
  // Only the first option carries the DEFAULT flag in the source.
  EXPECT_EQ(At<EFI_IFR_ONE_OF_OPTION>(bytes, ops[12].at).Flags, EFI_IFR_OPTION_DEFAULT);
  const auto ref = At<EFI_IFR_REF>(bytes, ops[16].at);
  EXPECT_EQ(ref.FormId, 2);
  EXPECT_EQ(ref.Question.QuestionId, 2);
  // A goto stores nothing, so it has varstore 0 and the offset 0xFFFF in place of a real position.
  EXPECT_EQ(ref.Question.VarStoreId, 0);
  EXPECT_EQ(ref.Question.VarStoreInfo.VarOffset, 0xFFFF);
  EXPECT_EQ(At<EFI_IFR_GUID_LABEL>(bytes, ops[17].at).Number, 0xF);
  const auto wide = At<EFI_IFR_NUMERIC>(bytes, ops[22].at);
  // NUMERIC_SIZE_2 widens the value fields to two bytes each. The maximum must then be read
  // through `u16`, because the place of MaxValue in the union depends on the width.
  EXPECT_EQ(ops[22].length, EFI_IFR_NUMERIC_LENGTH(2));
  EXPECT_EQ(wide.Question.QuestionId, 1);
  EXPECT_EQ(wide.data.u16.MaxValue, 0xFFFF);
  // The default is an opcode of its own inside the numeric's scope, and its value has the width of
  // the question, here one byte.
  EXPECT_EQ(At<EFI_IFR_DEFAULT>(bytes, ops[25].at).Value.u8, 3);
}

// One change to the baseline and the error it must cause. `from` has to be found in the baseline
// exactly as written, spaces and line breaks included.
struct Fault {
  const char* name;
  std::string from;  // text of the baseline to replace
  std::string to;
  const char* message;  // the whole "file:line: error: ..." or its start
};

class VfrCompileRefuses : public ::testing::TestWithParam<Fault> {};

// Makes the row's one change, compiles, and compares the start of the message, so a row may leave
// out a long ending such as the list of known flags.
TEST_P(VfrCompileRefuses, WithFileAndLine) {
  std::string source = kBaseline;
  // Finds the first occurrence only, so a text that appears several times must carry enough of its
  // surroundings to reach the intended one. The label row's spaces and the `goto` after `endif` in
  // ConditionNotClosed are there to pin the place.
  const size_t at = source.find(GetParam().from);
  // Stops with the text that was not found when the baseline has changed under a row; `replace`
  // would otherwise throw std::out_of_range.
  ASSERT_NE(at, std::string::npos) << GetParam().from;
  source.replace(at, GetParam().from.size(), GetParam().to);
  try {
    Compile(source, "main.vfr", Strings());
    FAIL() << "accepted";
  } catch (const uni::SourceError& e) {
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind(GetParam().message, 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VfrCompileRefuses,
    ::testing::Values(
        Fault{"UnknownKeyword", "    label 0xF;", "    checkbx varid = ZK_BootOptions[1];",
              "main.vfr:17: error: unknown keyword 'checkbx'"},
        Fault{"UnknownKeywordInFormSet", "  defaultstore", "  defaultstores",
              "main.vfr:5: error: unknown keyword 'defaultstores'"},
        Fault{"UndeclaredVarstore", "varid = ZK_BootOptions[2]", "varid = ZK_DeviceOptions[2]",
              "main.vfr:10: error: varstore ZK_DeviceOptions is not declared in this form set"},
        Fault{"OffsetOutsideVarstore", "varid = ZK_BootOptions[2]", "varid = ZK_BootOptions[6]",
              "main.vfr:10: error: ZK_BootOptions[6] of width 1 lies outside varstore ZK_BootOptions of 6 bytes"},
        Fault{"WidthOutsideVarstore", "ZK_BootOptions[4], prompt = 0, help = 0, questionid = 0x1",
              "ZK_BootOptions[5], prompt = 0, help = 0, questionid = 0x1",
              "main.vfr:21: error: ZK_BootOptions[5] of width 2 lies outside varstore ZK_BootOptions of 6 bytes"},
        Fault{"QuestionIdTwice", "questionid = 0x1,", "questionid = 0x3002,",
              "main.vfr:21: error: question id 0x3002 is used twice in this form set (first at line 11)"},
        Fault{"UndefinedString", "STRING_TOKEN(STR_ON)", "STRING_TOKEN(STR_ONN)",
              "main.vfr:13: error: string STR_ONN is not defined in the string sources"},
        Fault{"EndifWithoutCondition", "    label 0xF;", "    endif;",
              "main.vfr:17: error: endif without suppressif, grayoutif or disableif"},
        Fault{"ConditionNotClosed", "    endif;\n    goto", "    goto",
              "main.vfr:9: error: suppressif is not closed with endif before endform"},
        Fault{"FormNotClosed", "    label 0xF;\n  endform;", "    label 0xF;",
              "main.vfr:8: error: form 0x1 is not closed with endform"},
        Fault{"FormSetNotClosed", "endformset;\n", "", "main.vfr:1: error: formset is not closed with endformset"},
        Fault{"OneOfNotClosed", "      endoneof;\n", "", "main.vfr:14: error: expected endoneof, found 'endif'"},
        Fault{"GotoWithoutTarget", "goto 0x2,", "goto 0x7,", "main.vfr:16: error: goto 0x7: no such form"},
        Fault{"ConditionOverNoQuestion", "ideqval ZK_BootOptions[5]", "ideqval ZK_BootOptions[3]",
              "main.vfr:9: error: no question of this form set is stored at ZK_BootOptions[3]"},
        Fault{"OptionValueTooWide", "value = 1;", "value = 256;", "main.vfr:13: error: value 256 is above 255"},
        Fault{"UnknownFlag", "flags = INTERACTIVE,", "flags = INTERACTIV,", "main.vfr:11: error: unknown flag"},
        Fault{"StrayCharacter", "label 0xF;", "label 0xF; @", "main.vfr:17: error: unexpected character '@'"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zktools::vfr
