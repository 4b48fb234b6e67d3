// The report is one model: a section registered the documented way shows in the text and in the
// JSON, from the same data, at its place among the built-in sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/boot/BootRunner.h"
#include "emulator/cli/BootReport.h"
#include "emulator/core/Service.h"
#include "emulator/scenario/Scenario.h"

namespace zkemu {
namespace {

using ::testing::HasSubstr;

class Marks : public Service {
 public:
  void Install(Machine& machine) override {
    for (const char* mark : {"first", "second"})
      machine.trace().Record(
          {.kind = TraceKind::Call, .source = "test-marks", .summary = mark, .fields = {{"mark", mark}}});
  }
};
ZKEMU_REGISTER_SERVICE("test-marks", Marks);

nlohmann::json BuildMarks(const BootFacts& boot) {
  nlohmann::json marks = nlohmann::json::array();
  for (const TraceEvent* e : boot.OfKind(TraceKind::Call)) {
    if (e->source == "test-marks")
      marks.push_back(Field(*e, "mark"));
  }
  return marks;
}

void MarksText(const nlohmann::json& marks, ReportText& out) {
  if (marks.empty())
    return;  // Quiet in the reports of the other tests.
  out.Heading("marks", false);
  for (const nlohmann::json& m : marks)
    out.Item(m.get<std::string>());
}

ZKEMU_REGISTER_BOOT_SECTION(testMarks, {"test-marks", 950, BuildMarks, MarksText});

TEST(ReportModelTest, ARegisteredSectionShowsInBothRenderingsAtItsPlace) {
  ScenarioMachine run(LoadScenarioText(
      "name: marks\ndrivers: [" + DriverDirectory() + "/test/ProbeDriver.so]\nservices: {test-marks: {}}\n", "m.yaml"));
  run.RunAll();
  const Report report = BuildBootReport(run, {});

  EXPECT_EQ(report.Json()["boots"][0]["test-marks"], nlohmann::json({"first", "second"}));
  const std::string text = report.Text();
  EXPECT_THAT(text, HasSubstr("\n  marks:\n    first\n    second\n"));
  const size_t calls = text.find("\n  vendor service calls:"), marks = text.find("\n  marks:"),
               faults = text.find("\n  faults:");
  EXPECT_LT(calls, marks);
  EXPECT_LT(marks, faults);
}

}  // namespace
}  // namespace zkemu
