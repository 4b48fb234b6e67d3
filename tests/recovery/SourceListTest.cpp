// The order of the source list, alone: insertion by agent version with equal versions kept in
// gathering order, the full list, and walking to the next source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/core/SourceList.h"

namespace zk::recovery {
namespace {

// The kinds in list order.
std::string Kinds(const SourceList& list) {
  std::string out;
  for (RecoverySource* s : list) {
    // An empty slot prints as "-", so the string shows where the gaps are as well as the order:
    // three sources in the four slots give "012-". Kinds must stay below 10 to take one character
    // each.
    out += s == nullptr ? "-" : std::to_string(s->Kind);
  }
  return out;
}

TEST(SourceList, InsertsByVersionAndKeepsTheOrderOfEqualOnes) {
  struct Case {
    const char* name;
    std::vector<UINT16> versions;  // gathered in this order, kinds 0, 1, 2...
    const char* order;
  } cases[] = {
      {"descending stays", {9, 5, 1}, "012-"},
      {"ascending turns round", {1, 5, 9}, "210-"},
      {"equal versions keep their order", {5, 5, 5}, "012-"},
      {"a higher one goes before equal ones", {5, 5, 7}, "201-"},
      {"version 0 (none declared) goes last", {0, 3, 0}, "102-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized once, before the loop: the list holds pointers into this vector, and growing it later
    // could leave them dangling.
    std::vector<RecoverySource> sources(c.versions.size());
    SourceList list = {};
    for (size_t i = 0; i < c.versions.size(); ++i) {
      sources[i].Kind = static_cast<UINT32>(i);
      sources[i].AgentVersion = c.versions[i];
      UINTN index = 99;
      ASSERT_EQ(SourceInsertIndex(list, c.versions[i], &index), EFI_SUCCESS);
      // Starts out non-null, so the check below passes only if InsertSource itself writes null
      // when nothing falls off the end.
      RecoverySource* dropped = &sources[0];
      // For versions 5, 5, 7 the first two take slots 0 and 1, then the 7 goes in at index 0 and
      // moves both down, giving "201-".
      InsertSource(list, index, &sources[i], &dropped);
      EXPECT_EQ(dropped, nullptr);
    }
    EXPECT_EQ(Kinds(list), c.order);
  }
}

TEST(SourceList, AFullListRefusesALowerOneAndDropsItsLastForAHigherOne) {
  RecoverySource sources[6] = {};
  SourceList list = {};
  for (UINT32 i = 0; i < 4; ++i) {
    sources[i] = {i, nullptr, 0, nullptr, 0, 5};
    list[i] = &sources[i];
  }
  UINTN index = 99;
  // A source goes after its equals, and with four 5s that place would be index 4, past the last
  // slot.
  EXPECT_EQ(SourceInsertIndex(list, 5, &index), EFI_OUT_OF_RESOURCES) << "no room after equal versions";
  EXPECT_EQ(SourceInsertIndex(list, 4, &index), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(SourceInsertIndex(list, 6, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  sources[4] = {4, nullptr, 0, nullptr, 0, 6};
  RecoverySource* dropped = nullptr;
  InsertSource(list, index, &sources[4], &dropped);
  // Inserting at index 0 moves kinds 0, 1 and 2 down one slot and pushes out kind 3.
  EXPECT_EQ(Kinds(list), "4012");
  EXPECT_EQ(dropped, &sources[3]) << "handed back for the caller to free";
}

TEST(SourceList, NextSource) {
  RecoverySource a{}, b{}, c{}, d{}, stranger{};
  SourceList two = {&a, &b, nullptr, nullptr};
  SourceList full = {&a, &b, &c, &d};
  RecoverySource* next = nullptr;
  EXPECT_EQ(NextSource(two, &a, &next), EFI_SUCCESS);
  EXPECT_EQ(next, &b);
  EXPECT_EQ(NextSource(two, &b, &next), EFI_NOT_FOUND) << "the end of the list";
  EXPECT_EQ(NextSource(two, &stranger, &next), EFI_NOT_FOUND) << "not in the list";
  // With no empty slot after it, the last source gives a different status from the end of a partly
  // filled list.
  EXPECT_EQ(NextSource(full, &d, &next), EFI_OUT_OF_RESOURCES) << "the last slot";
  EXPECT_EQ(NextSource(full, &c, &next), EFI_SUCCESS);
  EXPECT_EQ(next, &d);
}

}  // namespace
}  // namespace zk::recovery
