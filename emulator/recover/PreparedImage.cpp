/*
 * Fills a PreparedImage by one of three routes, each ending in a path-sorted file list and the
 * public key that goes with it. The sample and packed routes meet in SignDirectory, which builds
 * the manifest, makes a new key pair, signs, and then lists the files. The prepared route reads
 * the given key and lists what the directory holds, without checking the signature. A false return
 * can leave the image half filled, so it is of use only after true. Files are appended, so callers
 * should pass an image whose list is empty.
 */
#include "emulator/recover/PreparedImage.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "emulator/core/HostFiles.h"
#include "emulator/core/PeImage.h"
#include "emulator/core/RsaKeys.h"
#include "emulator/image/RecoveryImage.h"

namespace zkemu {
namespace fs = std::filesystem;
namespace {

// Must stay in lower case, because HasAgent compares it with a lowered path.
constexpr const char* kAgentPath = "efi/boot/bootx64.efi";
constexpr uint64_t kMaxKeyBytes = 64 << 10;

bool WriteBytes(const fs::path& path, const std::string& bytes, std::string* error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test below catches a failed open, write or flush alike. A
  // parent directory that could not be created shows up here too, as a failed open.
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Every regular file under dir, in path order; false with *error for anything else in it
// (a FIFO, a link out of the tree) or a directory that cannot be read.
bool ListFiles(const fs::path& dir, std::vector<ImageFile>* files, std::string* error) {
  std::error_code ec;
  // The error_code overloads report instead of throwing: a failed open of dir or a failed
  // increment sets ec, which ends the loop and becomes *error below it.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) {
      continue;
    }
    const std::string relative = fs::relative(it->path(), dir, ec).generic_string();
    if (!it->is_regular_file(ec)) {
      *error = (dir / relative).string() + " is not a regular file";
      return false;
    }
    files->push_back({relative, it->path(), it->file_size(ec)});
  }
  if (ec) {
    *error = "cannot read " + dir.string() + ": " + ec.message();
    return false;
  }
  // Directory iteration has no set order. Paths compare byte by byte, so "README" comes before
  // "agent".
  std::sort(files->begin(), files->end(), [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
  return true;
}

bool HasAgent(const std::vector<ImageFile>& files) {
  // FAT names are case-blind: any spelling of the path is the agent.
  return std::any_of(files.begin(), files.end(), [](const ImageFile& f) { return Lower(f.path) == kAgentPath; });
}

// A new test key pair under work/keys; the private key readable by its owner only.
bool MakeTestKey(const fs::path& work, std::string* privatePem, fs::path* publicKey, std::string* error) {
  std::string publicPem;
  if (!GenerateRsaKeyPair(privatePem, &publicPem, error)) {
    return false;
  }
  const fs::path privateKey = work / "keys" / "test-key.pem";
  *publicKey = work / "keys" / "test-key.pub.pem";
  std::error_code ec;
  fs::create_directories(privateKey.parent_path(), ec);
  // An old key is removed so that the new one starts as a fresh file. It is created empty and
  // narrowed to its owner before key bytes go in; WriteBytes then truncates that same file, which
  // keeps its permissions.
  fs::remove(privateKey, ec);
  { std::ofstream create(privateKey, std::ios::binary); }
  fs::permissions(privateKey, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) {
    *error = "cannot write " + privateKey.string();
    return false;
  }
  return WriteBytes(privateKey, *privatePem, error) && WriteBytes(*publicKey, publicPem, error);
}

// Lists dir (its own recovery.mft and recovery.sig left out) and signs the list with a new
// test key; the pair goes to signedDir.
bool SignDirectory(const fs::path& dir, const fs::path& work, const fs::path& signedDir, PreparedImage* image,
                   std::string* error) {
  std::vector<std::string> problems;
  const std::string manifest = BuildManifest(dir, kPackedAgentVersion, &problems);
  // Only the first problem is spelled out: with three of them the text ends in " (and 2 more)".
  if (!problems.empty()) {
    *error = problems.front() + (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "");
    return false;
  }
  std::string pem;
  if (!MakeTestKey(work, &pem, &image->publicKey, error)) {
    return false;
  }
  const auto signature = SignRsaSha256(std::vector<uint8_t>(pem.begin(), pem.end()),
                                       std::vector<uint8_t>(manifest.begin(), manifest.end()), error);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!signature || !WriteBytes(signedDir / kManifestName, manifest, error) ||
      !WriteBytes(signedDir / kSignatureName, std::string(signature->begin(), signature->end()), error)) {
    return false;
  }
  image->agentVersion = kPackedAgentVersion;
  std::vector<ImageFile> listed;
  if (!ListFiles(dir, &listed, error)) {
    return false;
  }
  // The sample is signed into dir itself, so the pair just written is already in this listing; a
  // packed dir may hold an old pair. Both are dropped here, and the pair from signedDir is added
  // once below.
  for (ImageFile& f : listed) {
    if (f.path != kManifestName && f.path != kSignatureName) {
      image->files.push_back(std::move(f));
    }
  }
  std::error_code ec;
  for (const char* name : {kManifestName, kSignatureName}) {
    image->files.push_back({name, signedDir / name, fs::file_size(signedDir / name, ec)});
  }
  // The pair was appended at the end, so the list needs sorting again to be in path order.
  std::sort(image->files.begin(), image->files.end(),
            [](const ImageFile& a, const ImageFile& b) { return a.path < b.path; });
  return true;
}

// Bytes that look like data, different in every file.
std::string SampleData(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    // The arithmetic wraps modulo 2^32, so a given seed and size yield the same bytes in each run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // Seed 1 first becomes 1015568748, whose top byte is 0x3C.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

}  // namespace

// Adds up the sizes recorded at listing time, 0 for an empty list. WriteSourceDisk derives its
// volume size from this sum, so a file that grows after listing is not accounted for.
uint64_t PreparedImage::Bytes() const {
  uint64_t total = 0;
  for (const ImageFile& f : files) {
    total += f.size;
  }
  return total;
}

ImageDirKind ClassifyImageDir(const fs::path& dir, std::string* error) {
  std::error_code ec;
  const bool manifest = fs::exists(dir / kManifestName, ec);
  const bool signature = fs::exists(dir / kSignatureName, ec);
  // Equal flags mean both files or neither; a file whose existence cannot be determined counts as
  // absent.
  if (manifest == signature) {
    return manifest ? ImageDirKind::Prepared : ImageDirKind::Plain;
  }
  *error = dir.string() + " holds " + (manifest ? kManifestName : kSignatureName) + " without " +
           (manifest ? kSignatureName : kManifestName);
  return ImageDirKind::Broken;
}

bool MakeSampleImage(const fs::path& work, PreparedImage* image, std::string* error) {
  const fs::path dir = work / "sample-image";
  const std::string tag = "zkemu sample recovery agent";
  const std::vector<uint8_t> agent = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {tag.begin(), tag.end()});
  const std::pair<const char*, std::string> files[] = {
      {kAgentPath, std::string(agent.begin(), agent.end())},
      {"agent/agent.cfg", "# settings of the sample recovery agent\nmode=restore\ntarget=disk0\n"},
      {"os/system.img", SampleData(3 << 20, 1)},
      {"os/drivers.img", SampleData(1 << 20, 2)},
      {"readme.txt", "A sample recovery image made by zkemu recover.\n"},
  };
  for (const auto& [path, bytes] : files) {
    if (!WriteBytes(dir / path, bytes, error)) {
      return false;
    }
  }
  image->origin = "sample";
  image->dir = dir;
  // dir is passed as signedDir too, so the manifest and signature land beside the sample's files.
  return SignDirectory(dir, work, dir, image, error);
}

bool PackImage(const fs::path& dir, const fs::path& work, PreparedImage* image, std::string* error) {
  image->origin = "packed";
  image->dir = dir;
  std::vector<ImageFile> listed;
  if (!ListFiles(dir, &listed, error)) {
    return false;
  }
  // Checked before signing, so a directory without an agent costs no key pair and leaves nothing
  // in work.
  if (!HasAgent(listed)) {
    *error = dir.string() + " holds no " + kAgentPath + " (the recovery agent)";
    return false;
  }
  return SignDirectory(dir, work, work / "signed", image, error);
}

bool LoadPreparedImage(const fs::path& dir, const fs::path& publicKey, PreparedImage* image, std::string* error) {
  image->origin = "prepared";
  image->dir = dir;
  image->publicKey = publicKey;
  std::string key;
  if (!ReadHostFile(publicKey.string(), kMaxKeyBytes, &key, error)) {
    *error = publicKey.string() + ": " + *error;
    return false;
  }
  // The modulus is not kept; reading it only shows that the file parses as an RSA key, so a wrong
  // file is reported here and not later by the machine.
  if (!ReadRsaModulus(std::vector<uint8_t>(key.begin(), key.end()), error)) {
    *error = publicKey.string() + " " + *error;
    return false;
  }
  if (!ListFiles(dir, &image->files, error)) {
    return false;
  }
  if (!HasAgent(image->files)) {
    *error = dir.string() + " holds no " + kAgentPath + " (the recovery agent)";
    return false;
  }
  return true;
}

}  // namespace zkemu
