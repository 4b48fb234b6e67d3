// zkemu ramdisk --out FILE [--copy DIR]
//
// Creates the recovery volume exactly as a recovery does (1 GiB RAM disk, GPT, FAT32 through
// the driver's own code on the emulated storage stack), optionally copies a host directory onto
// it through the Simple File System, and writes the disk image to FILE for sgdisk, fsck.fat or
// mtools (the partition starts at block 35).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "emulator/cli/Command.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/StorageMachine.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "recovery/acquire/VolumeFiles.h"
#include "recovery/media/RecoveryVolume.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu ramdisk --out FILE [--copy DIR]";

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle) {
  void* p = nullptr;
  return EFI_ERROR(bs->HandleProtocol(handle, &gEfiBlockIoProtocolGuid, &p)) ? nullptr
                                                                             : static_cast<EFI_BLOCK_IO_PROTOCOL*>(p);
}

int RunRamdiskCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string out, copy;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--out" || args[i] == "--copy") && i + 1 >= args.size()) {
      io.err << "zkemu ramdisk: " << args[i] << " needs a value\nusage: " << kUsage << "\n";
      return 2;
    }
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--copy" && i + 1 < args.size()) {
      copy = args[++i];
    } else {
      io.err << "zkemu ramdisk: unexpected " << args[i] << "\nusage: " << kUsage << "\n";
      return 2;
    }
  }
  if (out.empty()) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }
  namespace fs = std::filesystem;
  if (!copy.empty() && !fs::is_directory(copy)) {
    io.err << "zkemu ramdisk: " << copy << " is not a directory\n";
    return 2;
  }
  // Before the volume is built, which takes a while.
  const fs::path outDir = fs::path(out).parent_path();
  if (std::error_code ec; !outDir.empty() && !fs::is_directory(outDir, ec)) {
    io.err << "zkemu ramdisk: no directory " << outDir.string() << " for " << out << "\n";
    return 2;
  }

  StorageMachine storage;
  EFI_BOOT_SERVICES* bs = storage.machine().SystemTable()->BootServices;
  EFI_HANDLE partition = nullptr;
  const EFI_STATUS status = zk::recovery::CreateRecoveryVolume(&partition);
  if (EFI_ERROR(status)) {
    io.err << "zkemu ramdisk: CreateRecoveryVolume failed with 0x" << std::hex << status << "\n";
    return 1;
  }
  size_t copied = 0;
  if (!copy.empty()) {
    EFI_FILE_PROTOCOL* root = zk::recovery::OpenVolumeRoot(partition);
    if (root == nullptr) {
      io.err << "zkemu ramdisk: the new volume has no file system\n";
      return 1;
    }
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      const std::string relative = fs::relative(entry.path(), copy).generic_string();
      std::u16string path;
      for (char c : relative) {
        path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
      }
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EFI_STATUS s = zk::recovery::CreatePathDirectories(path.c_str(), root);
      if (!EFI_ERROR(s)) {
        s = zk::recovery::WriteWholeFile(root, path.c_str(), data.data(), data.size());
      }
      if (EFI_ERROR(s)) {
        io.err << "zkemu ramdisk: cannot write " << relative << " (0x" << std::hex << s << std::dec << ")\n";
        root->Close(root);
        return 1;
      }
      ++copied;
    }
    root->Close(root);
  }
  // The disk under the partition: the Block I/O handle that is not a partition.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, &handles);
  EFI_BLOCK_IO_PROTOCOL* disk = nullptr;
  for (UINTN i = 0; i < count && disk == nullptr; ++i) {
    EFI_BLOCK_IO_PROTOCOL* io2 = BlockIoOf(bs, handles[i]);
    if (io2 != nullptr && !io2->Media->LogicalPartition) {
      disk = io2;
    }
  }
  bs->FreePool(handles);
  if (disk == nullptr) {
    io.err << "zkemu ramdisk: no disk found\n";
    return 1;
  }
  const uint64_t bytes = (disk->Media->LastBlock + 1) * disk->Media->BlockSize;
  std::error_code ec;
  fs::remove(out, ec);
  try {
    FileStore image(out, true, bytes);
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t at = 0; at < bytes; at += chunk.size()) {
      disk->ReadBlocks(disk, disk->Media->MediaId, at / disk->Media->BlockSize, chunk.size(), chunk.data());
      bool zero = true;
      for (size_t i = 0; i < chunk.size() && zero; ++i) {
        zero = chunk[i] == 0;
      }
      if (!zero && EFI_ERROR(image.Write(at, chunk.data(), chunk.size()))) {
        io.err << "zkemu ramdisk: cannot write " << out << "\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    io.err << "zkemu ramdisk: " << e.what() << "\n";
    return 2;
  }
  io.out << "recovery volume written to " << out << " (" << bytes << " bytes, sparse)\n"
         << "partition \"os_boot\" at block 35 (byte offset " << 35 * 512 << "), FAT32\n";
  if (!copy.empty()) {
    io.out << copied << " files copied from " << copy << "\n";
  }
  io.out << "inspect: sgdisk -v " << out << "; mdir -/ -i " << out << "@@" << 35 * 512 << " ::\n";
  return 0;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("ramdisk", "create the recovery volume and write its disk image", kUsage, RunRamdiskCommand,
                       "Creates the 1 GiB recovery RAM disk (GPT, FAT32 partition \"os_boot\" at block 35)\n"
                       "with the driver's own code and writes it to FILE as a sparse raw image.\n"
                       "\n"
                       "  --out FILE  the image to write (replaced when it exists)\n"
                       "  --copy DIR  copy the files under DIR onto the volume first\n"
                       "\n"
                       "inspect with: sgdisk -v FILE; mdir -/ -i FILE@@17920 ::; mcopy -i FILE@@17920 ::/PATH .\n"
                       "fsck.fat wants the partition alone: dd if=FILE of=PART bs=512 skip=35 conv=sparse\n"
                       "then fsck.fat -n PART\n");

}  // namespace zkemu
