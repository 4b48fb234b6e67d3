// An untrusted disk image: the partition driver reads its MBR or GPT, the FAT driver mounts what
// it finds (partitions or the bare disk), and every directory is listed and every file read
// through the File protocol; a file is then created, written and deleted on each volume, so
// that allocation and freeing on a damaged FAT are exercised too. No driver code runs here: each
// input gets a fresh machine with only the emulator's partition and FAT drivers.
// ZK_FUZZ_LIST=1 prints the names walked (to check what a seed or a crash input holds).
//
// An input that ends in the trailer "ZKFZ" F M (6 bytes) is shaped by it: bit 0 of F leaves the
// GPT CRCs as they are (so the checksum checks themselves are reached), and a disk of M MiB (at
// most 64) larger than the rest holds its first half at the start and its second half at the
// end, where the backup GPT lives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "emulator/core/Service.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/GptReseal.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "tools/common/Ucs2Text.h"

namespace {

constexpr int kMaxDepth = 6;
constexpr int kMaxEntries = 64;
constexpr size_t kMaxInput = 8u << 20;
constexpr size_t kMaxDiskMiB = 64;
constexpr char kTrailer[4] = {'Z', 'K', 'F', 'Z'};

void Walk(EFI_FILE_PROTOCOL* directory, int depth) {
  alignas(8) UINT8 buffer[1024];
  for (int n = 0; n < kMaxEntries; ++n) {
    UINTN size = sizeof(buffer);
    if (directory->Read(directory, &size, buffer) != EFI_SUCCESS || size == 0) {
      return;
    }
    const auto* info = reinterpret_cast<const EFI_FILE_INFO*>(buffer);
    if (info->FileName[0] == 0 ||
        (info->FileName[0] == u'.' && (info->FileName[1] == 0 || info->FileName[1] == u'.'))) {
      continue;
    }
    if (std::getenv("ZK_FUZZ_LIST") != nullptr) {
      std::fprintf(stderr, "%*s", depth * 2, "");
      std::fprintf(stderr, "%s %llu\n", zktools::Ucs2ToUtf8(info->FileName).c_str(), static_cast<unsigned long long>(info->FileSize));
    }
    EFI_FILE_PROTOCOL* child = nullptr;
    if (directory->Open(directory, &child, info->FileName, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
      continue;
    }
    if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      if (depth < kMaxDepth) {
        Walk(child, depth + 1);
      }
    } else {
      UINT8 data[4096];
      for (int chunk = 0; chunk < 16; ++chunk) {
        UINTN got = sizeof(data);
        if (child->Read(child, &got, data) != EFI_SUCCESS || got == 0) {
          break;
        }
      }
    }
    child->Close(child);
  }
}

// A machine in the middle of a boot with the partition and FAT drivers installed.
class StorageDrivers {
 public:
  StorageDrivers() {
    machine_.BeginBoot();
    for (const char* name : {"partition", "fat"}) {
      drivers_.push_back(zkemu::ServiceRegistry().at(name)());
      drivers_.back()->Configure(YAML::Node());
      drivers_.back()->Install(machine_);
    }
    machine_.MarkDriverDispatch();
  }
  ~StorageDrivers() {
    for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it) {
      (*it)->EndBoot(machine_);
    }
  }
  zkemu::EmulatedMachine& machine() { return machine_; }

 private:
  zkemu::EmulatedMachine machine_;
  std::vector<std::unique_ptr<zkemu::Service>> drivers_;
};

void Volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs) {
  EFI_FILE_PROTOCOL* root = nullptr;
  if (fs->OpenVolume(fs, &root) != EFI_SUCCESS) {
    return;
  }
  alignas(8) UINT8 info[512];
  UINTN size = sizeof(info);
  (void)root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, info);
  Walk(root, 0);

  EFI_FILE_PROTOCOL* file = nullptr;
  if (root->Open(root, &file, u"fuzz written file.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                 0) == EFI_SUCCESS) {
    static const UINT8 kData[1500] = {1, 2, 3};
    UINTN written = sizeof(kData);
    (void)file->Write(file, &written, kData);
    (void)file->Flush(file);
    file->Close(file);
  }
  // Freeing the chain again walks the FAT as the write left it.
  if (root->Open(root, &file, u"fuzz written file.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS) {
    (void)file->Delete(file);
  }
  root->Close(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  bool fixCrcs = true;
  size_t diskBytes = (size + 511) / 512 * 512;
  if (size > 6 && std::memcmp(data + size - 6, kTrailer, 4) == 0) {
    fixCrcs = (data[size - 2] & 1) == 0;
    const size_t mib = std::min<size_t>(data[size - 1], kMaxDiskMiB);
    size -= 6;
    diskBytes = std::max((size + 511) / 512 * 512, mib << 20);
    if (size == 0) {
      return 0;
    }
  }
  StorageDrivers storage;
  zkemu::EmulatedMachine& machine = storage.machine();
  {
    zkfuzz::MachineCheck check(machine);
    auto store = std::make_shared<zkemu::MemoryStore>(diskBytes);
    const size_t head = diskBytes > size ? size / 2 : size;
    std::memcpy(store->data(), data, head);
    std::memcpy(store->data() + diskBytes - (size - head), data + head, size - head);
    if (fixCrcs) {
      zkemu::ResealGptHeader(*store, 1);
    }
    // An odd size makes the medium write-protected, so the refused writes are reached too.
    zkemu::MediaFlags flags;
    flags.readOnly = (size & 1) != 0;
    zkemu::BlockDevice disk(machine, store, flags, 1,
                            zkemu::devpath::Join({zkemu::devpath::AcpiRoot(), zkemu::devpath::Pci(0x1F, 2),
                                                  zkemu::devpath::Sata(0), zkemu::devpath::End()}));
    EFI_HANDLE handle = nullptr;
    if (disk.Install(&handle) != EFI_SUCCESS) {
      return 0;
    }
    EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
    (void)bs->ConnectController(handle, nullptr, nullptr, TRUE);
    for (EFI_HANDLE h : machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid)) {
      Volume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(machine.FindInterface(h, gEfiSimpleFileSystemProtocolGuid)));
    }
    (void)bs->DisconnectController(handle, nullptr, nullptr);
    (void)disk.Uninstall();
  }
  return 0;
}
