// The manifest walk with the emulator's regular-expression service: 1,000 and 10,000 entries,
// whose ratio shows whether the walk grows linearly (10x the entries should cost about 10x),
// and a 1 MB manifest that ends in a long line of hexadecimal digits matching nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "benchmarks/BenchmarkProbe.h"
#include "benchmarks/RatioReporter.h"
#include "emulator/probes/RecoveryManifestProbe.h"
#include "recovery/acquire/ManifestParser.h"

namespace {

// The index goes into the digest, the path and the size, so no two lines are alike. For i = 10 the
// line starts with 0000000a, names f10.bin and ends in 371.
std::string Entries(size_t count) {
  std::string text = "agent_version=7\n";
  char line[160];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line,
                  "%08zx9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c efi/files/f%zu.bin %zu\r\n", i, i,
                  i * 37 + 1);
    text += line;
  }
  return text;
}

std::string EndingInLongLine() {
  std::string text = Entries(1000);
  // Fills the text to exactly kManifestMaxBytes with no closing newline. The subtraction is
  // unsigned, so the 1,000 entries must stay below that limit.
  text.append(zk::recovery::kManifestMaxBytes - text.size(), 'a');
  return text;
}

EFI_STATUS CountEntry(void* context, const zk::recovery::ManifestEntry&) {
  ++*static_cast<size_t*>(context);
  return EFI_SUCCESS;
}

// The caller builds the text and the probe boots before the loop, so neither is timed.
void Walk(benchmark::State& state, const std::string& text, size_t expected) {
  zkemu::ProbeBoot boot;
  auto* probe = zkbench::StartProbeOrSkip<RecoveryManifestProbeProtocol>(state, boot, "RecoveryManifestProbe",
                                                                         gRecoveryManifestProbeProtocolGuid);
  if (probe == nullptr) {
    return;
  }
  for (auto _ : state) {
    // Starts at zero in each iteration, since CountEntry only adds. The count then proves that the
    // walk saw every entry, so a walk that stops early can't pass as a fast one.
    size_t entries = 0;
    probe->WalkManifestEntries(reinterpret_cast<const UINT8*>(text.data()), text.size(), CountEntry, &entries, nullptr);
    if (entries != expected) {
      state.SkipWithError("wrong number of entries");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ManifestEntries(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  Walk(state, Entries(count), count);
}

// Still expects 1,000, because the long tail must add no entry.
void BM_ManifestEndingInLongLine(benchmark::State& state) { Walk(state, EndingInLongLine(), 1000); }

// The arguments and UseRealTime become part of the run names that main looks up, such as
// BM_ManifestEntries/1000/real_time. Change them together, or the ratio silently disappears.
BENCHMARK(BM_ManifestEntries)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestEndingInLongLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zkbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("manifest walk: 10,000 entries / 1,000 entries", "BM_ManifestEntries/10000/real_time",
                      "BM_ManifestEntries/1000/real_time", "linear: 10x");
  // Times come back in the unit set at registration, here milliseconds, so they print without
  // conversion. If the 1,000-entry run was filtered out, its figure shows as 0.00.
  if (const double longLine = reporter.Time("BM_ManifestEndingInLongLine/real_time"); longLine > 0) {
    std::printf("manifest walk: 1 MB ending in a long unmatched line = %.2f ms (1,000 entries alone: %.2f ms)\n",
                longLine, reporter.Time("BM_ManifestEntries/1000/real_time"));
  }
  benchmark::Shutdown();
  return 0;
}
