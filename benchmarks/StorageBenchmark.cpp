// The recovery volume's costs: creating it (the 1 GiB zero fill dominates), and writing then
// reading back a few hundred MiB of files through the FAT stack with the driver's own volume
// file operations; beside the same work done by mkfs.fat and mcopy on an image file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/boot/StorageMachine.h"
#include "platform/lib/Pool.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/media/RecoveryVolume.h"

namespace {

constexpr size_t kFiles = 48;
constexpr size_t kFileBytes = 6 << 20;  // 288 MiB in all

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

std::u16string FileName(size_t i) {
  return u"sources\\part" + std::u16string(1, u'a' + i / 26) + std::u16string(1, u'a' + i % 26) + u".bin";
}

void BM_CreateRecoveryVolume(benchmark::State& state) {
  for (auto _ : state) {
    zkemu::StorageMachine storage;
    EFI_HANDLE partition = nullptr;
    if (EFI_ERROR(zk::recovery::CreateRecoveryVolume(&partition))) {
      state.SkipWithError("CreateRecoveryVolume failed");
      return;
    }
    benchmark::DoNotOptimize(partition);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * zk::recovery::kRecoveryDiskBytes);
}

void BM_WriteThenReadThroughFat(benchmark::State& state) {
  const auto& files = Files();
  for (auto _ : state) {
    state.PauseTiming();
    zkemu::StorageMachine storage;
    EFI_HANDLE partition = nullptr;
    if (EFI_ERROR(zk::recovery::CreateRecoveryVolume(&partition))) {
      state.SkipWithError("CreateRecoveryVolume failed");
      return;
    }
    EFI_FILE_PROTOCOL* root = zk::recovery::OpenVolumeRoot(partition);
    state.ResumeTiming();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::u16string name = FileName(i);
      zk::recovery::CreatePathDirectories(name.c_str(), root);
      if (EFI_ERROR(zk::recovery::WriteWholeFile(root, name.c_str(), files[i].data(), files[i].size()))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      void* buffer = nullptr;
      UINTN size = 0;
      const std::u16string name = FileName(i);
      if (EFI_ERROR(zk::recovery::ReadWholeFile(root, name.c_str(), &buffer, &size, 0)) || size != files[i].size()) {
        state.SkipWithError("read failed");
        return;
      }
      zk::FreePool(buffer);
    }
    root->Close(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFiles * kFileBytes));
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

}  // namespace

BENCHMARK_MAIN();
