// A machine with the firmware's storage stack (regular expressions, RAM disk, partition and
// FAT drivers) installed for one boot, and the recovery library pointed at it; with helpers to
// reach files through the Simple File System as the drivers do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/storage/DiskBuilder.h"
#include "emulator/testing/BootFixture.h"
#include "emulator/testing/HostTools.h"
#include "platform/lib/Globals.h"
#include "platform/uefi/protocol/RegularExpression.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zktest {

// Volumes and files reached through the Simple File System as the drivers reach them, for a
// fixture that gives its boot services.
class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;

 protected:
  virtual EFI_BOOT_SERVICES* Services() = 0;

  std::vector<EFI_HANDLE> Handles(const EFI_GUID& protocol) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    std::vector<EFI_HANDLE> out;
    if (!EFI_ERROR(Services()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &buffer))) {
      out.assign(buffer, buffer + count);
      Services()->FreePool(buffer);
    }
    return out;
  }

  template <typename T>
  T* Interface(EFI_HANDLE handle, const EFI_GUID& protocol) {
    void* p = nullptr;
    return EFI_ERROR(Services()->HandleProtocol(handle, &protocol, &p)) ? nullptr : static_cast<T*>(p);
  }

  EFI_FILE_PROTOCOL* Root(EFI_HANDLE volume) {
    auto* fs = Interface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(volume, gEfiSimpleFileSystemProtocolGuid);
    EFI_FILE_PROTOCOL* root = nullptr;
    if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root))) {
      ADD_FAILURE() << "no file system on the handle";
      return nullptr;
    }
    return root;
  }

  // The file's bytes, or nullopt when it cannot be opened.
  std::optional<std::vector<uint8_t>> ReadFile(EFI_FILE_PROTOCOL* dir, const std::u16string& path) {
    EFI_FILE_PROTOCOL* file = nullptr;
    if (EFI_ERROR(dir->Open(dir, &file, path.c_str(), EFI_FILE_MODE_READ, 0))) {
      return std::nullopt;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    while (true) {
      UINTN n = sizeof(chunk);
      if (EFI_ERROR(file->Read(file, &n, chunk)) || n == 0) {
        break;
      }
      data.insert(data.end(), chunk, chunk + n);
    }
    file->Close(file);
    return data;
  }

  // Names in a directory, "." and ".." left out.
  std::vector<std::u16string> List(EFI_FILE_PROTOCOL* dir, const std::u16string& path = u"") {
    EFI_FILE_PROTOCOL* d = dir;
    if (!path.empty() && EFI_ERROR(dir->Open(dir, &d, path.c_str(), EFI_FILE_MODE_READ, 0))) {
      return {};
    }
    std::vector<std::u16string> names;
    alignas(8) uint8_t buffer[1024];
    d->SetPosition(d, 0);
    while (true) {
      UINTN n = sizeof(buffer);
      if (EFI_ERROR(d->Read(d, &n, buffer)) || n == 0) {
        break;
      }
      std::u16string name(reinterpret_cast<EFI_FILE_INFO*>(buffer)->FileName);
      if (name != u"." && name != u"..") {
        names.push_back(name);
      }
    }
    if (d != dir) {
      d->Close(d);
    }
    return names;
  }
};

class StorageMachine : public zkemu::testing::BootFixture, protected VolumeAccess {
 protected:
  EFI_BOOT_SERVICES* Services() override { return BS(); }

  // Disks are added before SetUp installs the parts.
  void SetUp() override {
    machine.BeginBoot();
    for (const char* part : {"regex", "ram-disk", "partition", "fat", "disks"}) {
      if (auto* service = FindService<zkemu::Service>(part)) {
        service->Install(machine);
      }
    }
    machine.MarkDriverDispatch();  // allocation faults count from here, as for drivers
    zk::InitializeDriverGlobals(machine.FirmwareImageHandle(), ST());
  }
  void TearDown() override {
    for (const char* part : {"disks", "fat", "partition", "ram-disk", "regex"}) {
      if (auto* service = FindService<zkemu::Service>(part)) {
        service->EndBoot(machine);
      }
    }
    BootFixture::TearDown();
  }

  zkemu::DisksService& Disks() { return *FindService<zkemu::DisksService>("disks"); }

  // The whole of a Block I/O device, written sparsely to an image file for real tools.
  void WriteImage(EFI_HANDLE handle, const std::string& path) {
    auto* io = Interface<EFI_BLOCK_IO_PROTOCOL>(handle, gEfiBlockIoProtocolGuid);
    ASSERT_NE(io, nullptr);
    const uint64_t bytes = (io->Media->LastBlock + 1) * io->Media->BlockSize;
    std::filesystem::remove(path);
    zkemu::FileStore image(path, true, bytes);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t at = 0; at < bytes; at += chunk.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
      ASSERT_EQ(io->ReadBlocks(io, io->Media->MediaId, at / io->Media->BlockSize, n, chunk.data()), EFI_SUCCESS);
      bool zero = true;
      for (size_t i = 0; i < n && zero; ++i) {
        zero = chunk[i] == 0;
      }
      if (!zero) {
        ASSERT_EQ(image.Write(at, chunk.data(), n), EFI_SUCCESS);
      }
    }
  }
};

using zkemu::testing::RunTool;

inline std::string TempPath(const std::string& name) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" + test)).string();
}

}  // namespace zktest
