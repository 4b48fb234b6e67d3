// Trace kinds are a closed set of named constants: a string is not a kind, so a test that looks
// for a misspelt kind does not compile (a scenario's is refused as it loads, see ScenarioTest).
#include <gtest/gtest.h>

#include <concepts>
#include <set>
#include <string>
#include <type_traits>

#include "emulator/core/Trace.h"

namespace zkemu {
namespace {

static_assert(!std::is_constructible_v<TraceKind, const char*>);
static_assert(!std::is_constructible_v<TraceKind, std::string>);
static_assert(!std::equality_comparable_with<TraceKind, const char*>);
static_assert(!std::equality_comparable_with<TraceKind, std::string>);
static_assert(!std::is_default_constructible_v<TraceEvent>, "an event always says what it is");

TEST(TraceKindTest, EveryKindIsFoundByItsOwnNameAndNoOther) {
  std::set<std::string_view> names;
  for (TraceKind kind : TraceKind::All()) {
    EXPECT_TRUE(names.insert(kind.name()).second) << kind << " named twice";
    EXPECT_EQ(TraceKind::Named(kind.name()), kind);
  }
  EXPECT_EQ(TraceKind::Named("dialgo"), std::nullopt);
  EXPECT_EQ(TraceKind::Named(""), std::nullopt);

  Trace trace;
  trace.Record({.kind = TraceKind::Dialog, .source = "t", .summary = "a", .fields = {}});
  trace.Record({.kind = TraceKind::Call, .source = "t", .summary = "b", .fields = {}});
  ASSERT_EQ(trace.OfKind(TraceKind::Dialog).size(), 1u);
  EXPECT_EQ(trace.OfKind(TraceKind::Dialog)[0].summary, "a");
}

}  // namespace
}  // namespace zkemu
