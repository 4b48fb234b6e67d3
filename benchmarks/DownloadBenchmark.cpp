// The download service's throughput: a 300 MiB file from nginx on loopback into one pool buffer
// through the driver's network back-end (in its probe module, loaded fresh), beside
// curl -o /dev/null fetching the same file in the same run; the ratio of the two rates is printed
// (the goal: at least 0.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks/BenchmarkProbe.h"
#include "benchmarks/RatioReporter.h"
#include "emulator/probes/RecoveryFetchProbe.h"
#include "tests/recovery/TestServers.h"

namespace {

namespace fs = std::filesystem;
// Equals 314,572,800 bytes, a whole number of the 1 MiB chunks written below. The write loop
// therefore stops after 300 chunks with the file at exactly this size, which the download check
// relies on.
constexpr uint64_t kFileBytes = 300ull << 20;

// Construction generates the file and then starts nginx on it. A failed start doesn't throw: url
// stays empty, and that is what both benchmarks test before they report error.
struct Server {
  fs::path dir;
  zk::testing::NginxServer nginx;
  std::string url;
  std::string error;
  Server() {
    dir = fs::temp_directory_path() / ("zk-download-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    std::ofstream out(dir / "root" / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // The generator's state carries over from chunk to chunk, so the chunks aren't copies of one
    // another, and the fixed start gives the same file every run. The first step yields
    // 1015568748, whose top byte is 60.
    uint32_t x = 1;
    for (uint64_t written = 0; written < kFileBytes; written += chunk.size()) {
      for (char& c : chunk) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // Flushes the stream's last buffered bytes, so the file is complete before nginx can serve it.
    out.close();
    if (nginx.Start(dir / "root", dir / "nginx", nullptr, &error)) {
      url = "http://127.0.0.1:" + std::to_string(nginx.HttpPort()) + "/big.bin";
    }
  }
  ~Server() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on the first call, before either timed loop, then shared, so both benchmarks fetch the
// same file from the same server.
Server& TheServer() {
  static Server server;
  return server;
}

double gServiceSeconds = 0;
double gCurlSeconds = 0;

void BM_DownloadServiceIntoPool(benchmark::State& state) {
  Server& server = TheServer();
  if (server.url.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  zkemu::ProbeBoot boot({"recovery-download"});
  auto* probe = zkbench::StartProbeOrSkip<RecoveryFetchProbeProtocol>(state, boot, "RecoveryFetchProbe",
                                                                      gRecoveryFetchProbeProtocolGuid);
  if (probe == nullptr) {
    return;
  }
  // Widening char by char is enough because the URL built above is plain ASCII.
  const std::u16string url(server.url.begin(), server.url.end());
  double best = 0;
  for (auto _ : state) {
    void* buffer = nullptr;
    UINT64 expected = kFileBytes;
    UINT64 size = kFileBytes;
    const auto start = std::chrono::steady_clock::now();
    const EFI_STATUS status = probe->NetworkFetch(url.c_str(), &buffer, &size, &expected, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A short body with a success status must fail too, or its time would count as a full 300 MiB.
    if (status != EFI_SUCCESS || size != kFileBytes) {
      state.SkipWithError("the download failed");
      return;
    }
    probe->FreePool(buffer);
    // Zero means no time yet: 0.40, 0.30 and 0.35 s leave 0.30. The pool buffer is freed after
    // seconds was taken, so freeing doesn't count here.
    best = best == 0 ? seconds : std::min(best, seconds);
  }
  gServiceSeconds = best;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_CurlToDevNull(benchmark::State& state) {
  Server& server = TheServer();
  if (server.url.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  const std::string command = "curl -s -f -o /dev/null " + server.url;
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting the shell and curl. With -f an HTTP error gives a nonzero exit,
    // so an error page isn't timed as a download.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed (is curl installed?)");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = best == 0 ? seconds : std::min(best, seconds);
  }
  gCurlSeconds = best;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Five iterations match the "best of 5" that main prints. Real time is needed because curl and
// nginx work outside this process's CPU time.
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadServiceIntoPool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!zkbench::RunBenchmarks(&argc, argv)) {
    return 1;
  }
  // A benchmark that was filtered out or failed leaves its figure at 0, and then no ratio is
  // printed.
  if (gServiceSeconds > 0 && gCurlSeconds > 0) {
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf(
        "300 MiB from nginx on loopback, best of 5: download service %.0f MiB/s, curl -o /dev/null %.0f MiB/s; "
        "ratio %.2f (goal >= 0.50)\n",
        mib / gServiceSeconds, mib / gCurlSeconds, gCurlSeconds / gServiceSeconds);
  }
  return 0;
}
