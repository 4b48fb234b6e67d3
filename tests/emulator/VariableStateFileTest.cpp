// The variable state file as zkemu reads it back and zkemu vars shows it: files that must be
// refused with a reason, and names or descriptions that JSON output cannot carry as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/vars/VariableDecoder.h"
#include "platform/uefi/SystemTable.h"

namespace zkemu {
namespace {

constexpr EFI_GUID kVendor = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};

std::string StateFile(const std::string& variables) {
  return R"({"format": "zkemu-variables-1", "variables": [)" + variables + "]}";
}

TEST(VariableStateFileTest, RefusesWhatCannotBeLoadedAsIs) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"format not a string", R"({"format": 1, "variables": []})", "unknown format"},
      {"format missing", R"({"variables": []})", "unknown format"},
      {"NUL inside a name", StateFile(R"({"name": "Boot\u0000X", "guid": "FB3B9ECE-4ABA-4933-B49D-B4D67D892351",
                                          "attributes": 7, "data": "01"})"),
       "bad name"},
      {"attributes above 32 bits", StateFile(R"({"name": "Kept", "guid": "FB3B9ECE-4ABA-4933-B49D-B4D67D892351",
                                                 "attributes": 4294967303, "data": "01"})"),
       "attributes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryVariableStore store;
    store.Put({u"Earlier", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1}});
    std::string error;
    EXPECT_FALSE(store.LoadNonVolatileText(c.text, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(store.All().size(), 1u);  // a refused file changes nothing
  }
}

// A lone surrogate is a valid UCS-2 character but has no UTF-8 form: it shows as U+FFFD instead
// of making the JSON writer throw.
TEST(VariableStateFileTest, LoneSurrogatesInNamesAndDescriptionsShowAsReplacement) {
  const std::string replacement = "\xEF\xBF\xBD";
  // Boot0001: active, a 4-byte path, description "A", U+D800, "B"; the end node.
  const std::vector<uint8_t> option = {1, 0, 0, 0, 4, 0, 'A', 0, 0x00, 0xD8, 'B', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  const std::vector<StoredVariable> variables = {
      {u"Boot0001", gEfiGlobalVariableGuid, 7, option},
      {std::u16string(u"X") + char16_t(0xDC00), kVendor, 7, {1}},
  };
  const nlohmann::json decoded = DecodeVariables(variables);
  const std::string json = decoded.dump(2);
  EXPECT_NE(json.find("A" + replacement + "B"), std::string::npos);
  EXPECT_NE(json.find("X" + replacement), std::string::npos);
  EXPECT_NE(RenderVariables(decoded).find("A" + replacement + "B"), std::string::npos);

  MemoryVariableStore store;
  store.Put(variables[1]);
  MemoryVariableStore again;
  std::string error;
  ASSERT_TRUE(again.LoadNonVolatileText(store.NonVolatileText(), &error)) << error;
  ASSERT_EQ(again.All().size(), 1u);
  EXPECT_EQ(again.All()[0].name, std::u16string(u"X") + char16_t(0xFFFD));
}

}  // namespace
}  // namespace zkemu
