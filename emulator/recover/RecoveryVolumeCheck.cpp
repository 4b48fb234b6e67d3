/*
 * Checks a recovered disk against its own manifest. Control runs inward: the first GPT partition
 * is located, wrapped as a store of its own and mounted as FAT, then recovery.mft is read and each
 * file line in it is looked up, sized and hashed. A failure before the manifest is read ends the
 * check with VolumeCheck::problem; later ones are noted on the single file and the loop goes on.
 * The signature plays no part in the result.
 */
#include "emulator/recover/RecoveryVolumeCheck.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "emulator/storage/DiskBuilder.h"
#include "emulator/storage/FatVolume.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kChunk = 4 << 20;

uint64_t Le64(const uint8_t* p) {
  // memcpy copes with any alignment in the buffer. The bytes are taken in host order, which
  // matches the GPT's on a little-endian host.
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first partition of the GPT: its first byte and size.
bool FirstPartition(ByteStore& disk, uint64_t* offset, uint64_t* size) {
  uint8_t header[kSector];
  uint8_t entry[128];
  if (EFI_ERROR(disk.Read(kSector, header, sizeof header)) || std::memcmp(header, "EFI PART", 8) != 0 ||
      EFI_ERROR(disk.Read(Le64(header + 72) * kSector, entry, sizeof entry))) {
    return false;
  }
  // Both sector numbers are inclusive, hence the + 1 in the size: first 2048 and last 4095 give
  // offset 1048576 and size 2048 * 512 = 1048576.
  const uint64_t first = Le64(entry + 32);
  const uint64_t last = Le64(entry + 40);
  if (first == 0 || last < first || (last + 1) * kSector > disk.size()) {
    return false;
  }
  *offset = first * kSector;
  *size = (last - first + 1) * kSector;
  return true;
}

// The node at a '/'-separated path, or a status.
EFI_STATUS Find(FatVolume& volume, const std::string& path, FatNode* node) {
  *node = volume.Root();
  std::stringstream parts(path);
  std::string part;
  // An empty path runs no iteration and yields the root with success, so callers that want a file
  // must also test IsDirectory.
  while (std::getline(parts, part, '/')) {
    const auto name = zktools::Utf8ToUtf16(part);
    if (!name) {
      return EFI_INVALID_PARAMETER;
    }
    // Copied because Lookup writes its result to *node, which still holds the directory being
    // searched.
    const FatNode directory = *node;
    if (const EFI_STATUS s = volume.Lookup(directory, *name, node); EFI_ERROR(s)) {
      return s;
    }
  }
  return EFI_SUCCESS;
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The file's SHA-256, read in chunks: a file of hundreds of MiB is never held whole.
EFI_STATUS HashFile(FatVolume& volume, const FatNode& node, std::string* digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::vector<uint8_t> chunk(kChunk);
  // A 9 MiB file is read as 4, 4 and 1 MiB; an empty one skips the loop and gets the digest of no
  // input. A read that returns nothing before the end counts as corruption, since at would
  // otherwise stop advancing.
  for (uint64_t at = 0; at < node.size;) {
    size_t got = std::min<uint64_t>(chunk.size(), node.size - at);
    if (const EFI_STATUS s = volume.Read(node, at, chunk.data(), &got); EFI_ERROR(s) || got == 0) {
      return EFI_ERROR(s) ? s : EFI_VOLUME_CORRUPTED;
    }
    EVP_DigestUpdate(context.get(), chunk.data(), got);
    at += got;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), out, &length);
  *digest = Hex(out, length);
  return EFI_SUCCESS;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

bool VolumeCheck::AllVerified() const {
  // An empty list is a failure as well, so a manifest without a usable file line does not pass as
  // verified.
  if (!problem.empty() || files.empty()) {
    return false;
  }
  for (const VolumeFileCheck& f : files) {
    if (!f.problem.empty()) {
      return false;
    }
  }
  return true;
}

VolumeCheck CheckRecoveryVolume(ByteStore& disk) {
  VolumeCheck check;
  uint64_t size = 0;
  if (!FirstPartition(disk, &check.partitionOffset, &size)) {
    check.problem = "no GPT with a partition";
    return check;
  }
  // The deleter does nothing because the caller owns disk. partition is declared before volume and
  // so is destroyed after it, which keeps the mounted store alive.
  auto partition = std::make_shared<SubStore>(std::shared_ptr<ByteStore>(&disk, [](ByteStore*) {}),
                                              check.partitionOffset, size);
  EFI_STATUS status = EFI_SUCCESS;
  std::unique_ptr<FatVolume> volume = MountStore(*partition, &status);
  if (volume == nullptr) {
    check.problem = "no FAT volume on the partition";
    return check;
  }
  FatNode node;
  std::string manifest;
  if (EFI_ERROR(Find(*volume, "recovery.mft", &node)) || node.IsDirectory()) {
    check.problem = "no recovery.mft on the volume";
    return check;
  }
  manifest.resize(node.size);
  size_t got = manifest.size();
  if (EFI_ERROR(volume->Read(node, 0, manifest.data(), &got)) || got != manifest.size()) {
    check.problem = "recovery.mft cannot be read";
    return check;
  }
  std::stringstream lines(manifest);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (first) {
      first = false;
      // 14 is the length of "agent_version=". A first line without that prefix falls through and
      // is parsed as a file line, leaving agentVersion at 0.
      if (line.rfind("agent_version=", 0) == 0) {
        check.agentVersion = static_cast<uint16_t>(std::strtoul(line.c_str() + 14, nullptr, 10));
        continue;
      }
    }
    // "SHA256 PATH SIZE"; the path may hold spaces.
    const size_t space = line.find(' ');
    const size_t last = line.rfind(' ');
    if (line.empty() || space == std::string::npos || last <= space) {
      continue;
    }
    VolumeFileCheck f;
    // For "ab12 os/my file.img 300" the outer spaces are at 4 and 19, so the path is the 14
    // characters from 5, "os/my file.img".
    f.path = line.substr(space + 1, last - space - 1);
    // Hex writes lower-case digits, so the listed digest is lowered before the two are compared.
    const std::string listed = Lower(line.substr(0, space));
    const uint64_t listedSize = std::strtoull(line.c_str() + last + 1, nullptr, 10);
    // The tests run from cheap to costly, and the first to fail names the problem. The file is
    // hashed only when its size matches, so sha256 stays empty on a size mismatch while size still
    // shows what was found.
    if (EFI_ERROR(Find(*volume, f.path, &node)) || node.IsDirectory()) {
      f.problem = "not on the volume";
    } else if (f.size = node.size; f.size != listedSize) {
      f.problem = "holds " + std::to_string(f.size) + " bytes, the manifest lists " + std::to_string(listedSize);
    } else if (EFI_ERROR(HashFile(*volume, node, &f.sha256))) {
      f.problem = "cannot be read";
    } else if (f.sha256 != listed) {
      f.problem = "its SHA-256 is not the manifest's";
    }
    check.files.push_back(std::move(f));
  }
  return check;
}

}  // namespace zkemu
