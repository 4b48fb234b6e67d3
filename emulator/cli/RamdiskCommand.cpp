// zkemu ramdisk --out FILE [--copy DIR]
//
// Creates the recovery volume exactly as a recovery does (1 GiB RAM disk, GPT, FAT32 through
// the driver's own code on the emulated storage stack), optionally copies a host directory onto
// it through the Simple File System, and writes the disk image to FILE for sgdisk, fsck.fat or
// mtools (the partition starts at block 35).
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "emulator/boot/ProbeBoot.h"
#include "emulator/cli/Command.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/HostFiles.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/FatVolume.h"
#include "emulator/probes/RecoveryMediaProbe.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu ramdisk --out FILE [--copy DIR]";

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle) {
  void* p = nullptr;
  return EFI_ERROR(bs->HandleProtocol(handle, &gEfiBlockIoProtocolGuid, &p)) ? nullptr
                                                                             : static_cast<EFI_BLOCK_IO_PROTOCOL*>(p);
}

// Copies the regular files under dir onto the volume, each read whole by its size into one
// reused buffer. Names are UTF-8 on the host and UTF-16 on the volume; of two host names that
// are one FAT name (case, trailing dots) the later file overwrites the earlier, counted in
// *collisions.
int CopyTree(const RecoveryMediaProbeProtocol& media, const std::string& dir, EFI_FILE_PROTOCOL* root, CommandIo& io,
             size_t* copied, std::vector<std::string>* collisions) {
  namespace fs = std::filesystem;
  std::map<std::u16string, std::string> written;  // FAT identity of each path -> its host name
  std::string data;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      continue;
    }
    const std::string relative = fs::relative(it->path(), dir).generic_string();
    std::optional<std::u16string> path = zktools::Utf8ToUtf16(relative);
    if (!path) {
      io.err << "zkemu ramdisk: " << relative << ": the name is not UTF-8\n";
      return 2;
    }
    std::u16string key;
    size_t start = 0;
    for (size_t slash = 0; slash != std::u16string::npos; start = slash + 1) {
      slash = path->find(u'/', start);
      key += FatNameKey(std::u16string_view(*path).substr(start, slash - start)) + u'\\';
    }
    std::replace(path->begin(), path->end(), u'/', u'\\');
    std::string problem;
    if (!ReadHostFile(it->path().string(), 0xFFFFFFFFull, &data, &problem)) {
      io.err << "zkemu ramdisk: " << relative << ": " << problem << "\n";
      return 2;
    }
    EFI_STATUS s = media.CreatePathDirectories(path->c_str(), root);
    if (!EFI_ERROR(s)) {
      s = media.WriteWholeFile(root, path->c_str(), data.data(), data.size());
    }
    if (EFI_ERROR(s)) {
      io.err << "zkemu ramdisk: cannot write " << relative << " (" << StatusText(s) << ")\n";
      return 1;
    }
    if (auto [earlier, fresh] = written.emplace(key, relative); !fresh) {
      std::string line = earlier->second;
      line += " and " + relative + " are one name on FAT: the volume holds ";
      line += relative + " under the first name";
      collisions->push_back(line);
      earlier->second = relative;
    } else {
      ++*copied;
    }
  }
  if (ec) {
    io.err << "zkemu ramdisk: cannot read " << dir << ": " << ec.message() << "\n";
    return 2;
  }
  return 0;
}

int RunRamdiskCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string out, copy;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--out" || args[i] == "--copy") && i + 1 >= args.size()) {
      io.err << "zkemu ramdisk: " << args[i] << " needs a value (zkemu help ramdisk)\n";
      return 2;
    }
    if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--copy" && i + 1 < args.size()) {
      copy = args[++i];
    } else {
      io.err << "zkemu ramdisk: unexpected " << args[i] << " (zkemu help ramdisk)\n";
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
  if (std::error_code ec; fs::exists(out, ec) && !fs::is_regular_file(out, ec)) {
    io.err << "zkemu ramdisk: --out " << out << " is not a file (a directory, device or pipe is never replaced)\n";
    return 2;
  }

  // The driver's media code runs in a probe module loaded into this machine alone.
  ProbeBoot probe;
  std::string error;
  auto* media = static_cast<RecoveryMediaProbeProtocol*>(
      probe.Start("RecoveryMediaProbe", gRecoveryMediaProbeProtocolGuid, &error));
  if (media == nullptr) {
    io.err << "zkemu ramdisk: " << error << "\n";
    return 1;
  }
  EFI_BOOT_SERVICES* bs = probe.machine().SystemTable()->BootServices;
  EFI_HANDLE partition = nullptr;
  const EFI_STATUS status = media->CreateRecoveryVolume(&partition);
  if (EFI_ERROR(status)) {
    io.err << "zkemu ramdisk: CreateRecoveryVolume failed with " << StatusText(status) << "\n";
    return 1;
  }
  size_t copied = 0;
  std::vector<std::string> collisions;
  if (!copy.empty()) {
    EFI_FILE_PROTOCOL* root = media->OpenVolumeRoot(partition);
    if (root == nullptr) {
      io.err << "zkemu ramdisk: the new volume has no file system\n";
      return 1;
    }
    const int code = CopyTree(*media, copy, root, io, &copied, &collisions);
    root->Close(root);
    if (code != 0) {
      return code;
    }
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
  try {
    RangeStore whole(disk, 0, bytes);
    if (EFI_ERROR(WriteSparseImage(whole, out))) {
      io.err << "zkemu ramdisk: cannot write " << out << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    io.err << "zkemu ramdisk: " << e.what() << "\n";
    return 2;
  }
  io.out << "recovery volume written to " << out << " (" << bytes << " bytes, sparse)\n"
         << "partition \"os_boot\" at block 35 (byte offset " << 35 * 512 << "), FAT32\n";
  if (!copy.empty()) {
    for (const std::string& line : collisions) {
      io.out << "warning: " << line << "\n";
    }
    io.out << copied << (copied == 1 ? " file" : " files") << " copied from " << copy;
    if (!collisions.empty()) {
      io.out << " (" << collisions.size() << " overwritten by a name that is the same on FAT)";
    }
    io.out << "\n";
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
