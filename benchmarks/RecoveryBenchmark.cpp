// A whole recovery of a ~400 MiB image (200 files of 512 KiB and one of 300 MiB) from nginx on
// loopback: both drivers on the emulated machine, from the ready-to-boot request to the booted
// agent and the reset. Beside it, in the same run, the physical floor of the same work on this
// machine: zero-filling 1 GiB of fresh memory (the RAM disk), the download with libcurl into
// fresh memory over one kept connection (both in huge pages, as the emulator's page memory and
// large pool buffers are), two SHA-256 passes over the image (the digest check and the check of
// what was read back) and two copies of it (onto the RAM disk and back). Printed: the ratio of the two (the goal: within 1.25x),
// the floor's parts, and the recovery's phases, to show where the rest goes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/RatioReporter.h"
#include "emulator/cli/Command.h"
#include "emulator/core/PeImage.h"
#include "emulator/recover/PreparedImage.h"
#include "emulator/recover/RecoveryMachine.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "tests/recovery/TestServers.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kSmallFiles = 200;
constexpr uint64_t kSmallBytes = 512ull << 10;
constexpr uint64_t kLargeBytes = 300ull << 20;
constexpr uint64_t kRamDiskBytes = 1ull << 30;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteData(const fs::path& path, uint64_t size, uint64_t seed) {
  std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
  std::ofstream out(path, std::ios::binary);
  for (uint64_t written = 0; written < size; written += chunk.size() * sizeof(uint64_t)) {
    for (uint64_t& word : chunk) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      word = seed;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(size - written, chunk.size() * sizeof(uint64_t))));
  }
}

// The image, signed by zkemu image create, and nginx serving it.
struct Setup {
  fs::path dir;
  fs::path image;
  fs::path publicKey;
  std::vector<std::string> files;  // every file the recovery fetches, mft and sig included
  uint64_t bytes = 0;
  zk::testing::NginxServer nginx;
  std::string url;
  std::string error;

  Setup() {
    dir = fs::temp_directory_path() / ("zk-recovery-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    image = dir / "image";
    fs::create_directories(image / "efi" / "boot");
    fs::create_directories(image / "data");
    const std::string tag = "benchmark agent";
    const std::vector<uint8_t> agent = zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {tag.begin(), tag.end()});
    std::ofstream(image / "efi" / "boot" / "bootx64.efi", std::ios::binary)
        .write(reinterpret_cast<const char*>(agent.data()), static_cast<std::streamsize>(agent.size()));
    for (size_t i = 0; i < kSmallFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "part%03zu.bin", i);
      WriteData(image / "data" / name, kSmallBytes, 0x9E3779B97F4A7C15ull + i);
    }
    WriteData(image / "data" / "system.img", kLargeBytes, 0xD1B54A32D192ED03ull);
    publicKey = dir / "key.pub.pem";
    if (!Zkemu({"image", "keygen", (dir / "key.pem").string(), publicKey.string()}) ||
        !Zkemu({"image", "create", image.string(), "--agent-version", "1", "--key", (dir / "key.pem").string()})) {
      error = "zkemu image could not sign the image";
      return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(image)) {
      if (entry.is_regular_file()) {
        files.push_back(fs::relative(entry.path(), image).generic_string());
        bytes += entry.file_size();
      }
    }
    if (nginx.Start(image, dir / "nginx", nullptr, &error)) {
      url = "http://127.0.0.1:" + std::to_string(nginx.HttpPort()) + "/";
    }
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static bool Zkemu(std::vector<std::string> args) {
    args.insert(args.begin(), "zkemu");
    std::ostringstream out, err;
    zkemu::CommandIo io{out, err, "zkemu"};
    return zkemu::RunZkemu(args, io) == 0;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Before the first listed file (drivers, request, gathering, RAM disk), the 200 small files,
// the large one, the agent and the reset.
using Phases = std::array<double, 4>;
Phases gPhases{};
double gRecovery = 0;
double gZeroFill = 0, gDownload = 0, gHash = 0, gCopy = 0;

void Best(double* best, double seconds) { *best = *best == 0 ? seconds : std::min(*best, seconds); }

void BM_Recovery(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.url.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  zkemu::RecoveryMachineOptions options;
  options.place = zkemu::ImagePlace::Network;
  options.downloadUrl = s.url;
  options.publicKey = s.publicKey;
  zkemu::BootPlan plan;
  plan.drivers = {std::string(ZKEMU_DRIVER_DIR) + "/RecoveryAgentDxe.so", std::string(ZKEMU_DRIVER_DIR) + "/SetupFormsDxe.so"};
  for (auto _ : state) {
    zkemu::ScenarioMachine run(zkemu::RecoveryMachineScenario(options).Build());
    // Where the time goes: the phase a drawing of the progress screen or the agent marks.
    Phases phases{};
    auto mark = std::chrono::steady_clock::now();
    const auto start = mark;
    size_t phase = 0;
    run.machine().trace().SetObserver([&](const zkemu::TraceEvent& e) {
      size_t next = phase;
      if (e.kind == zkemu::TraceKind::Dialog && e.fields.count("lines") != 0) {
        const std::string& lines = e.fields.at("lines");
        if (lines.find("\"data/part") != std::string::npos) {
          next = 1;
        } else if (lines.find("\"data/system.img") != std::string::npos) {
          next = 2;
        }
      } else if (e.kind == zkemu::TraceKind::Agent) {
        next = 3;
      }
      if (next != phase) {
        const auto now = std::chrono::steady_clock::now();
        phases[phase] += Seconds(mark);
        mark = now;
        phase = next;
      }
    });
    run.RunAll(plan);
    phases[phase] += Seconds(mark);
    run.machine().trace().SetObserver(nullptr);
    const double seconds = Seconds(start);
    bool booted = false;
    for (const zkemu::TraceEvent& e : run.machine().trace().Events()) {
      booted = booted || (e.kind == zkemu::TraceKind::Agent && e.summary == "recovery agent started");
    }
    if (!booted || run.Boots().empty() || !run.Boots().back().outcome.resetType) {
      state.SkipWithError("the recovery did not boot the agent and reset");
      return;
    }
    if (gRecovery == 0 || seconds < gRecovery) {
      gPhases = phases;
    }
    Best(&gRecovery, seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

// A downloaded file in the floor's memory.
struct Body {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

size_t Append(char* data, size_t size, size_t count, void* context) {
  auto* into = static_cast<Body*>(context);
  const size_t n = size * count;
  if (n > into->capacity - into->size) {
    return 0;
  }
  std::memcpy(into->data + into->size, data, n);
  into->size += n;
  return n;
}

void BM_Floor(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.url.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  uint64_t largest = 0;
  for (const std::string& f : s.files) {
    largest = std::max<uint64_t>(largest, fs::file_size(s.image / f));
  }
  // What a file is read back into, touched before the clock runs.
  std::vector<char> readBack(largest, 1);
  for (auto _ : state) {
    // The RAM disk's pages: fresh memory in huge pages (as the emulator's page memory), zeroed.
    auto start = std::chrono::steady_clock::now();
    void* pages = ::mmap(nullptr, kRamDiskBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      state.SkipWithError("no 1 GiB of memory");
      return;
    }
    ::madvise(pages, kRamDiskBytes, MADV_HUGEPAGE);
    std::memset(pages, 0, kRamDiskBytes);
    benchmark::DoNotOptimize(pages);
    const double zero = Seconds(start);

    // Every file into memory, one connection kept open.
    // Fresh memory for the files, in huge pages as the emulator's large pool buffers are.
    std::vector<Body> bodies(s.files.size());
    start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (size_t i = 0; i < s.files.size(); ++i) {
      bodies[i].capacity = fs::file_size(s.image / s.files[i]);
      total += (bodies[i].capacity + 4095) / 4096 * 4096;
    }
    void* memory = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      ::munmap(pages, kRamDiskBytes);
      state.SkipWithError("no memory for the files");
      return;
    }
    ::madvise(memory, total, MADV_HUGEPAGE);
    uint64_t placed = 0;
    for (Body& body : bodies) {
      body.data = static_cast<char*>(memory) + placed;
      placed += (body.capacity + 4095) / 4096 * 4096;
    }
    CURL* curl = curl_easy_init();
    bool fetched = curl != nullptr;
    for (size_t i = 0; fetched && i < s.files.size(); ++i) {
      const std::string url = s.url + s.files[i];
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodies[i]);
      curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
      fetched = curl_easy_perform(curl) == CURLE_OK && bodies[i].size == bodies[i].capacity;
    }
    curl_easy_cleanup(curl);
    const double download = Seconds(start);
    if (!fetched) {
      ::munmap(memory, total);
      ::munmap(pages, kRamDiskBytes);
      state.SkipWithError("libcurl could not fetch the image");
      return;
    }

    // Two SHA-256 passes over every file.
    start = std::chrono::steady_clock::now();
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (int pass = 0; pass < 2; ++pass) {
      for (const Body& body : bodies) {
        unsigned int length = 0;
        EVP_Digest(body.data, body.size, digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
      }
    }
    const double hash = Seconds(start);
    // Two copies: onto the RAM disk and back.
    start = std::chrono::steady_clock::now();
    uint64_t at = 0;
    for (const Body& body : bodies) {
      char* onDisk = static_cast<char*>(pages) + at;
      std::memcpy(onDisk, body.data, body.size);
      std::memcpy(readBack.data(), onDisk, body.size);
      benchmark::DoNotOptimize(readBack.data());
      at += (body.size + 4095) / 4096 * 4096;
    }
    const double copy = Seconds(start);
    ::munmap(memory, total);
    ::munmap(pages, kRamDiskBytes);
    if (gZeroFill == 0 || zero + download + hash + copy < gZeroFill + gDownload + gHash + gCopy) {
      gZeroFill = zero;
      gDownload = download;
      gHash = hash;
      gCopy = copy;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Recovery)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!zkbench::RunBenchmarks(&argc, argv)) {
    return 1;
  }
  const double floor = gZeroFill + gDownload + gHash + gCopy;
  if (gRecovery > 0 && floor > 0) {
    std::printf("recovery of %zu files (%.0f MiB) from nginx on loopback, best of 3: %.0f ms; physical floor %.0f ms "
                "(zero-fill 1 GiB %.0f, download %.0f, 2x SHA-256 %.0f, 2x copy %.0f); ratio %.2f (goal <= 1.25)\n",
                TheSetup().files.size(), static_cast<double>(TheSetup().bytes) / (1 << 20), gRecovery * 1000,
                floor * 1000, gZeroFill * 1000, gDownload * 1000, gHash * 1000, gCopy * 1000, gRecovery / floor);
    std::printf("recovery phases: before the first listed file %.0f ms (drivers, request, gathering, 1 GiB RAM disk), "
                "%zu small files %.0f ms, the %.0f MiB file %.0f ms, agent and reset %.0f ms\n",
                gPhases[0] * 1000, kSmallFiles, gPhases[1] * 1000, static_cast<double>(kLargeBytes) / (1 << 20),
                gPhases[2] * 1000, gPhases[3] * 1000);
  }
  return 0;
}
