// The console table of Google Benchmark, and then the figures a benchmark is judged by: the
// ratio of two runs measured in the same process (growth against the linear figure, or the
// project's command against the standard tools).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zkbench {

// Google Benchmark's command line and run, for a main() that prints its own figures afterwards;
// false for an argument it does not know.
inline bool RunBenchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
    return false;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Real time per iteration of the run, 0 when it did not run.
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // "what: a / b = 2.50x (expected)", when both ran.
  void PrintRatio(const char* what, const std::string& a, const std::string& b, const char* expected) const {
    if (Time(a) > 0 && Time(b) > 0) {
      std::printf("%s = %.2fx (%s)\n", what, Time(a) / Time(b), expected);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace zkbench
