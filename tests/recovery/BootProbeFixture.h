// Booting the boot test driver on an emulated machine: a test's work runs from the driver's
// entry point (TPL_APPLICATION, devices live) with the driver's boot protocol, and reads back
// variables, trace events and the paths the driver returned.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/core/PeImage.h"
#include "emulator/machine/EmulatedMachine.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/protocol/BlockIo.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "tests/probes/RecoveryBootProbe.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zk::recovery::testing {

using zktest::Bytes;

// Installs the hook the boot test driver calls from its entry point.
class BootProbeHookService : public zkemu::Service {
 public:
  void Install(zkemu::Machine& machine) override {
    active_ = this;
    table_.Run = Run;
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gRecoveryBootProbeHookGuid, &table_);
  }
  std::function<void(RecoveryBootProbeProtocol*)> work = [](RecoveryBootProbeProtocol*) {};

 private:
  static VOID EFIAPI Run(RecoveryBootProbeProtocol* probe) { active_->work(probe); }
  static inline BootProbeHookService* active_ = nullptr;
  RecoveryBootProbeHook table_{};
};

class BootProbeTest : public zkemu::testing::BootFixture {
 public:
  BootProbeTest() {
    plan.drivers = {"RecoveryBootProbe"};
    plan.signalEndOfDxe = false;
    plan.signalReadyToBoot = false;
  }

  using BootFixture::AddService;
  using BootFixture::SetVariable;

  // One boot that runs work from the test driver's entry.
  const zkemu::BootOutcome& RunInBoot(const std::function<void(RecoveryBootProbeProtocol*)>& work) {
    auto& hook = AddService<BootProbeHookService>("boot-probe-hook", std::make_unique<BootProbeHookService>());
    hook.work = work;
    return Boot();
  }

  zkemu::DisksService& Disks() { return *FindService<zkemu::DisksService>("disks"); }
  // A disk of one FAT volume holding files, added to the machine.
  void AddDisk(const std::string& name, std::vector<zkemu::FileContent> files, uint8_t pciDevice = 0x17,
               uint32_t blockSize = 512, bool excluded = false, const std::string& label = "DATA") {
    zkemu::DiskLayout disk;
    disk.name = name;
    disk.pciPath = {{pciDevice, 0}};
    disk.flags.blockSize = blockSize;
    zkemu::VolumeLayout volume;
    volume.label = label;
    volume.sizeBytes = 34ull << 20;
    volume.excluded = excluded;
    volume.files = std::move(files);
    disk.volumes.push_back(volume);
    Disks().AddDisk(disk);
  }
  static zkemu::FileContent DefaultFile(const std::vector<uint8_t>& image) { return {"EFI/BOOT/BOOTX64.EFI", image}; }
  static std::vector<uint8_t> App(const std::string& tag = "app") {
    return zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, std::vector<uint8_t>(tag.begin(), tag.end()));
  }

  // The device paths of this boot's handles carrying a protocol, as bytes.
  std::vector<Bytes> PathsWith(const EFI_GUID& protocol) {
    std::vector<Bytes> out;
    for (EFI_HANDLE h : machine.HandlesWith(protocol)) {
      out.push_back(HandlePath(h));
    }
    return out;
  }
  Bytes HandlePath(EFI_HANDLE handle) {
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(machine.FindInterface(handle, gEfiDevicePathProtocolGuid));
    return path == nullptr ? Bytes{} : zkemu::devpath::Copy(path);
  }
  // The file-system handle whose path holds pattern's text, or nullptr.
  EFI_HANDLE VolumeNamed(const std::string& text) {
    for (EFI_HANDLE h : machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid)) {
      const Bytes p = HandlePath(h);
      if (zkemu::DevicePathText(Dp(p)).find(text) != std::string::npos) {
        return h;
      }
    }
    return nullptr;
  }

  static const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
  }
  // A pool copy the driver may consume.
  EFI_DEVICE_PATH_PROTOCOL* PoolPath(const Bytes& bytes) {
    void* copy = nullptr;
    EXPECT_EQ(BS()->AllocatePool(EfiBootServicesData, bytes.size(), &copy), EFI_SUCCESS);
    std::memcpy(copy, bytes.data(), bytes.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
  }
  // Runs GetBootImage on path; the image bytes (empty for none) and the text of the full path.
  struct Found {
    std::vector<uint8_t> image;
    std::string path;
  };
  Found GetImage(RecoveryBootProbeProtocol* probe, const Bytes& path) {
    EFI_DEVICE_PATH_PROTOCOL* p = PoolPath(path);
    UINTN size = 0;
    auto* image = static_cast<uint8_t*>(probe->GetBootImage(&p, &size));
    Found found;
    if (image != nullptr) {
      found.image.assign(image, image + size);
      probe->FreePool(image);
    }
    if (p != nullptr) {
      found.path = zkemu::DevicePathText(p);
      probe->FreePool(p);
    }
    EXPECT_EQ(image == nullptr, p == nullptr) << "an image comes with its path";
    return found;
  }

  size_t DispatchCalls(uint32_t boot) {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Call, boot)) {
      n += e.source == "dxe-services" && e.summary == "Dispatch";
    }
    return n;
  }
  // Values of the status codes reported, in order.
  std::vector<std::string> StatusCodeValues() {
    std::vector<std::string> out;
    for (const zkemu::TraceEvent& e : StatusCodes()) {
      out.push_back(e.fields.at("value"));
    }
    return out;
  }
};

}  // namespace zk::recovery::testing
