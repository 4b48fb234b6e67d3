// The recovery volume's costs: creating it (the 1 GiB zero fill dominates), writing then reading
// back a few hundred MiB of files through the FAT stack with the driver's own volume file
// operations, many files in one directory, and zkemu ramdisk --copy of a ~400 MiB host
// directory; beside the same work done by mkfs.fat and mcopy on an image file, measured in the
// same run. The machine is built and torn down outside the timed region. At the end the run
// prints its ratios: 5,000 files in one directory against 1,000 (linear growth is 5), and the
// command against the standard tools.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks/RatioReporter.h"
#include "emulator/boot/ProbeBoot.h"
#include "emulator/cli/Command.h"
#include "emulator/probes/RecoveryMediaProbe.h"
#include "recovery/media/RecoveryVolume.h"

namespace {

constexpr size_t kFiles = 48;
constexpr size_t kFileBytes = 6 << 20;  // 288 MiB in all
constexpr size_t kPayloadFiles = 67;     // 402 MiB: the host-to-image payload

std::vector<uint8_t> FileData(size_t index) {
  std::vector<uint8_t> data(kFileBytes);
  uint32_t x = static_cast<uint32_t>(index * 2654435761u + 1);
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

const std::vector<std::vector<uint8_t>>& Files() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < kFiles; ++i) {
      out.push_back(FileData(i));
    }
    return out;
  }();
  return files;
}

// A machine with the media probe booted in it: the driver's volume code, loaded afresh.
struct MediaMachine {
  MediaMachine() {
    std::string error;
    media = static_cast<RecoveryMediaProbeProtocol*>(
        boot.Start("RecoveryMediaProbe", gRecoveryMediaProbeProtocolGuid, &error));
  }
  zkemu::ProbeBoot boot;
  RecoveryMediaProbeProtocol* media = nullptr;
};

std::u16string FileName(size_t i) {
  return u"sources\\part" + std::u16string(1, u'a' + i / 26) + std::u16string(1, u'a' + i % 26) + u".bin";
}

void BM_CreateRecoveryVolume(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    MediaMachine machine;
    state.ResumeTiming();
    EFI_HANDLE partition = nullptr;
    if (machine.media == nullptr || EFI_ERROR(machine.media->CreateRecoveryVolume(&partition))) {
      state.SkipWithError("CreateRecoveryVolume failed");
      return;
    }
    benchmark::DoNotOptimize(partition);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * zk::recovery::kRecoveryDiskBytes);
}

// A new machine with the recovery volume created, the last one torn down first: the root of the
// volume, or nullptr after reporting the error. Called with the timing paused.
EFI_FILE_PROTOCOL* FreshVolume(std::optional<MediaMachine>& storage, benchmark::State& state) {
  storage.reset();
  storage.emplace();
  EFI_HANDLE partition = nullptr;
  if (storage->media == nullptr || EFI_ERROR(storage->media->CreateRecoveryVolume(&partition))) {
    state.SkipWithError("CreateRecoveryVolume failed");
    return nullptr;
  }
  return storage->media->OpenVolumeRoot(partition);
}

void BM_WriteThenReadThroughFat(benchmark::State& state) {
  const auto& files = Files();
  std::optional<MediaMachine> storage;
  for (auto _ : state) {
    state.PauseTiming();
    EFI_FILE_PROTOCOL* root = FreshVolume(storage, state);  // the last machine goes here, untimed
    if (root == nullptr) {
      return;
    }
    state.ResumeTiming();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::u16string name = FileName(i);
      storage->media->CreatePathDirectories(name.c_str(), root);
      if (EFI_ERROR(storage->media->WriteWholeFile(root, name.c_str(), files[i].data(), files[i].size()))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      void* buffer = nullptr;
      UINTN size = 0;
      const std::u16string name = FileName(i);
      if (EFI_ERROR(storage->media->ReadWholeFile(root, name.c_str(), &buffer, &size, 0)) || size != files[i].size()) {
        state.SkipWithError("read failed");
        return;
      }
      storage->media->FreePool(buffer);
    }
    root->Close(root);
  }
  storage.reset();  // after the loop: untimed
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFiles * kFileBytes));
}

// N small files with long names written into one directory of the recovery volume.
void BM_FilesInOneDirectory(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data(64, 0x5A);
  std::optional<MediaMachine> storage;
  for (auto _ : state) {
    state.PauseTiming();
    EFI_FILE_PROTOCOL* root = FreshVolume(storage, state);
    if (root == nullptr) {
      return;
    }
    storage->media->CreatePathDirectories(u"many\\x", root);
    state.ResumeTiming();
    for (size_t i = 0; i < count; ++i) {
      const std::string number = std::to_string(100000 + i);
      const std::u16string name = u"many\\a long recovery file name " + std::u16string(number.begin(), number.end()) + u".bin";
      if (EFI_ERROR(storage->media->WriteWholeFile(root, name.c_str(), data.data(), data.size()))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    state.PauseTiming();
    root->Close(root);
    state.ResumeTiming();
  }
  storage.reset();  // after the loop: untimed
}

// A host directory of ~400 MiB for the command and for the tools.
bool gPayloadMade = false;

const std::filesystem::path& Payload() {
  static const std::filesystem::path dir = [] {
    gPayloadMade = true;
    namespace fs = std::filesystem;
    const fs::path d = fs::temp_directory_path() / ("zk-bench-payload-" + std::to_string(::getpid()));
    fs::create_directories(d / "sources");
    const auto& files = Files();
    for (size_t i = 0; i < kPayloadFiles; ++i) {
      std::ofstream(d / "sources" / ("part" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(files[i % files.size()].data()),
                 static_cast<std::streamsize>(kFileBytes));
    }
    std::ofstream(d / "recovery.mft") << "agent_version=1\n";
    return d;
  }();
  return dir;
}

void BM_ZkemuRamdiskCopy(benchmark::State& state) {
  const std::string image = (std::filesystem::temp_directory_path() / ("zk-bench-ramdisk-" + std::to_string(::getpid()) + ".img")).string();
  const std::string source = Payload().string();
  for (auto _ : state) {
    std::ostringstream out, err;
    zkemu::CommandIo io{out, err, "zkemu"};
    if (zkemu::RunZkemu({"zkemu", "ramdisk", "--out", image, "--copy", source}, io) != 0) {
      state.SkipWithError(("zkemu ramdisk failed: " + err.str()).c_str());
      break;
    }
  }
  std::filesystem::remove(image);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadFiles * kFileBytes));
}

// The same payload into a 1 GiB image with mkfs.fat and mcopy.
void BM_MkfsFatAndMcopyPayload(benchmark::State& state) {
  const std::string image = (std::filesystem::temp_directory_path() / ("zk-bench-tools-" + std::to_string(::getpid()) + ".img")).string();
  const std::string source = Payload().string();
  for (auto _ : state) {
    std::filesystem::remove(image);
    const std::string cmd = "mkfs.fat -C -F 32 " + image + " 1048576 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
                            image + " " + source + "/sources " + source + "/recovery.mft ::/";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("mkfs.fat or mcopy failed (scripts/install-deps.sh installs dosfstools and mtools)");
      break;
    }
  }
  std::filesystem::remove(image);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadFiles * kFileBytes));
}

// The same work with the standard tools: a 1 GiB image formatted by mkfs.fat, the files copied
// in and out by mcopy.
void BM_MkfsFatAndMcopy(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zk-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "in" / "sources");
  fs::create_directories(dir / "out");
  const auto& files = Files();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::u16string wide = FileName(i);
    std::string name(wide.begin() + 8, wide.end());
    std::ofstream(dir / "in" / "sources" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
  }
  const std::string image = (dir / "disk.img").string();
  for (auto _ : state) {
    fs::remove(image);
    const std::string cmd = "mkfs.fat -C -F 32 -n LZ_AED " + image +
                            " 1048576 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " " +
                            (dir / "in" / "sources").string() + " ::/ && MTOOLS_SKIP_CHECK=1 mcopy -o -s -i " + image +
                            " ::/sources " + (dir / "out").string();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("mkfs.fat or mcopy failed (are dosfstools and mtools installed?)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFiles * kFileBytes));
  fs::remove_all(dir);
}

BENCHMARK(BM_CreateRecoveryVolume)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WriteThenReadThroughFat)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MkfsFatAndMcopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FilesInOneDirectory)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ZkemuRamdiskCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MkfsFatAndMcopyPayload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zkbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("5,000 files in one directory / 1,000", "BM_FilesInOneDirectory/5000/iterations:2/real_time",
                      "BM_FilesInOneDirectory/1000/iterations:2/real_time", "linear: 5x");
  reporter.PrintRatio("zkemu ramdisk --copy / mkfs.fat + mcopy of the same 402 MiB",
                      "BM_ZkemuRamdiskCopy/iterations:3/real_time", "BM_MkfsFatAndMcopyPayload/iterations:3/real_time",
                      "the standard tools: 1x");
  if (gPayloadMade) {
    std::filesystem::remove_all(Payload());
  }
  benchmark::Shutdown();
  return 0;
}
