// Machines with the firmware's storage stack (regular expressions, RAM disk, partition and FAT
// drivers, disks): bare for the emulator's own drivers, or booted with the storage probe for the
// recovery library's volume routines; with helpers to reach files through the Simple File
// System as the drivers do.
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
#include "platform/uefi/protocol/RegularExpression.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "tests/probes/RecoveryStorageProbe.h"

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

// What both storage machines share: the disks service and whole-device images for real tools.
class StorageFixture : public zkemu::testing::BootFixture, protected VolumeAccess {
 protected:
  EFI_BOOT_SERVICES* Services() override { return BS(); }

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

// The storage services (regular expressions, RAM disk, partition and FAT drivers, the disks)
// installed for one boot with no driver loaded: the emulator's own storage stack, reached only
// through its protocols.
class StorageServices : public StorageFixture {
 protected:
  // Disks are added before SetUp installs the services.
  void SetUp() override {
    machine.BeginBoot();
    for (const char* service : kStorage) {
      if (auto* s = FindService<zkemu::Service>(service)) {
        s->Install(machine);
      }
    }
    machine.MarkDriverDispatch();  // what follows is counted as a driver's would be
  }
  void TearDown() override {
    for (auto it = std::rbegin(kStorage); it != std::rend(kStorage); ++it) {
      if (auto* s = FindService<zkemu::Service>(*it)) {
        s->EndBoot(machine);
      }
    }
    StorageFixture::TearDown();
  }

 private:
  static constexpr const char* kStorage[] = {"regex", "ram-disk", "partition", "fat", "disks"};
};

// A boot of the storage probe (tests/probes/RecoveryStorageProbe.h) with every built-in service:
// the recovery library's volume and media routines run in a module loaded fresh for this boot,
// and the services stay up after it for the test's calls.
class StorageProbeBoot : public StorageFixture {
 protected:
  // Disks and services are added before SetUp boots.
  void SetUp() override {
    plan.drivers = {"RecoveryStorageProbe"};
    plan.signalEndOfDxe = false;
    plan.signalReadyToBoot = false;
    plan.endServices = false;
    const zkemu::BootOutcome& outcome = Boot();
    ASSERT_EQ(outcome.entryStatus,
              (std::vector<std::pair<std::string, EFI_STATUS>>{{"RecoveryStorageProbe", EFI_SUCCESS}}));
    void* interface = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&gRecoveryStorageProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    probe_ = static_cast<RecoveryStorageProbeProtocol*>(interface);
    poolAtBoot_ = PoolBalance();
  }
  void TearDown() override {
    EndServices();
    StorageFixture::TearDown();
  }

  // The routines of the copy this boot loaded.
  RecoveryStorageProbeProtocol& Probe() { return *probe_; }
  // Pool held now beyond what the boot itself left allocated.
  int64_t PoolSinceBoot() const { return PoolBalance() - poolAtBoot_; }

 private:
  RecoveryStorageProbeProtocol* probe_ = nullptr;
  int64_t poolAtBoot_ = 0;
};

using zkemu::testing::RunTool;

inline std::string TempPath(const std::string& name) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" + test)).string();
}

}  // namespace zktest
