// A damaged volume as the recovery driver's volume routines see it: the FAT driver mounts the
// image (a bare volume or a partitioned disk), ReadWholeFile reads every root entry with and
// without a limit, CopyTree copies the whole tree onto a fresh volume and DeleteTree empties
// both around the protected directory. Directory cycles and sizes the volume cannot hold must
// end in a status, not in a stack overflow, an allocation of the claimed size or an emulator
// fault. One machine, booted with the fuzz probe, serves the whole run; each input's two disks
// are added to it and removed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/storage/GptReseal.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr size_t kMaxDisk = 1u << 20;
constexpr uint64_t kDestinationBytes = 2u << 20;
constexpr UINTN kReadLimit = 64u << 10;

std::vector<uint8_t> BlankVolume() {
  static const std::vector<uint8_t> blank = [] {
    zkemu::MemoryStore store(kDestinationBytes);
    if (zkemu::FormatFatVolume(store, 12, "LZ_AED") != EFI_SUCCESS) {
      std::abort();
    }
    return std::vector<uint8_t>(store.data(), store.data() + store.size());
  }();
  return blank;
}

std::vector<uint8_t> Path(uint8_t device) {
  return zkemu::devpath::Join({zkemu::devpath::AcpiRoot(), zkemu::devpath::Pci(device, 0), zkemu::devpath::Sata(0),
                               zkemu::devpath::End()});
}

// Every entry of the root read whole, once under a small limit and once without one.
void ReadRootFiles(const RecoveryFuzzProbeProtocol* api, EFI_FILE_PROTOCOL* root) {
  alignas(8) UINT8 buffer[1024];
  root->SetPosition(root, 0);
  for (int n = 0; n < 64; ++n) {
    UINTN size = sizeof(buffer);
    if (root->Read(root, &size, buffer) != EFI_SUCCESS || size == 0) {
      return;
    }
    const auto* info = reinterpret_cast<const EFI_FILE_INFO*>(buffer);
    for (UINTN limit : {kReadLimit, UINTN{0}}) {
      void* data = nullptr;
      UINTN read = 0;
      const EFI_STATUS status = api->ReadWholeFile(root, info->FileName, &data, &read, limit);
      if (status == EFI_SUCCESS && ((read != 0) != (data != nullptr) || (limit != 0 && read > limit))) {
        std::abort();
      }
      if (status != EFI_SUCCESS && data != nullptr) {
        std::abort();
      }
      api->FreePool(data);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)zkfuzz::Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxDisk) {
    return 0;
  }
  zkfuzz::FuzzProbe& probe = zkfuzz::Probe();
  const RecoveryFuzzProbeProtocol* api = probe.api;
  zkemu::EmulatedMachine& machine = probe.machine();
  {
    zkfuzz::MachineCheck check(machine);
    auto source = std::make_shared<zkemu::MemoryStore>((size + 511) / 512 * 512);
    std::memcpy(source->data(), data, size);
    zkemu::ResealGptHeader(*source, 1);
    auto target = std::make_shared<zkemu::MemoryStore>(kDestinationBytes);
    const std::vector<uint8_t> blank = BlankVolume();
    std::memcpy(target->data(), blank.data(), blank.size());
    zkemu::MediaFlags flags;
    flags.readOnly = (size & 1) != 0;  // an odd size: every write refused
    zkemu::BlockDevice sourceDisk(machine, source, flags, 1, Path(0x1F));
    zkemu::BlockDevice targetDisk(machine, target, zkemu::MediaFlags{}, 2, Path(0x1D));
    EFI_HANDLE sourceHandle = nullptr;
    EFI_HANDLE targetHandle = nullptr;
    if (sourceDisk.Install(&sourceHandle) != EFI_SUCCESS || targetDisk.Install(&targetHandle) != EFI_SUCCESS) {
      std::abort();
    }
    EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
    (void)bs->ConnectController(targetHandle, nullptr, nullptr, TRUE);
    const std::vector<EFI_HANDLE> targets = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    (void)bs->ConnectController(sourceHandle, nullptr, nullptr, TRUE);
    EFI_FILE_PROTOCOL* destination = targets.size() == 1 ? api->OpenVolumeRoot(targets[0]) : nullptr;
    if (destination == nullptr) {
      std::abort();
    }
    for (EFI_HANDLE h : machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid)) {
      if (h == targets[0]) {
        continue;
      }
      EFI_FILE_PROTOCOL* root = api->OpenVolumeRoot(h);
      if (root == nullptr) {
        continue;
      }
      ReadRootFiles(api, root);
      (void)api->CopyTree(root, destination);
      (void)api->DeleteTree(destination);
      (void)api->DeleteTree(root);
      root->Close(root);
    }
    destination->Close(destination);
    (void)bs->DisconnectController(sourceHandle, nullptr, nullptr);
    (void)bs->DisconnectController(targetHandle, nullptr, nullptr);
    (void)sourceDisk.Uninstall();
    (void)targetDisk.Uninstall();
  }
  return 0;
}
