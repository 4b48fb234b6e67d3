// The recovery image a zkemu recover run offers the machine: a directory of files with its
// signed manifest, and the public key the machine trusts. Made here as a small signed sample,
// packed and signed from a plain directory with a test key of the run, or taken as prepared
// (recovery.mft and recovery.sig present) with the key its maker names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zkemu {

struct ImageFile {
  std::string path;               // '/'-separated, relative to the image root, as served
  std::filesystem::path host;     // where its bytes are
  uint64_t size = 0;
};

struct PreparedImage {
  std::string origin;             // "sample", "packed" or "prepared"
  std::filesystem::path dir;      // the files as given (or the sample written out)
  std::filesystem::path publicKey;
  uint16_t agentVersion = 0;      // as packed; 0 for a prepared image (the manifest says)
  // Every file a source offers, recovery.mft and recovery.sig included, in path order.
  std::vector<ImageFile> files;
  uint64_t Bytes() const;
};

inline constexpr uint16_t kPackedAgentVersion = 1;

// The sample image under work/image (an agent \efi\boot\bootx64.efi and a few data files),
// signed with a new test key under work/keys. False with *error.
bool MakeSampleImage(const std::filesystem::path& work, PreparedImage* image, std::string* error);

// Lists and signs the plain directory dir as zkemu image create does, with a new test key under
// work/keys; the manifest and signature go to work/signed, dir itself is left as it is.
bool PackImage(const std::filesystem::path& dir, const std::filesystem::path& work, PreparedImage* image,
               std::string* error);

// A prepared image (recovery.mft and recovery.sig in dir) and the public key the machine is to
// trust. Not judged here: refusing a bad image is the recovery's business.
bool LoadPreparedImage(const std::filesystem::path& dir, const std::filesystem::path& publicKey,
                       PreparedImage* image, std::string* error);

// Whether dir holds recovery.mft and recovery.sig ("prepared"), neither ("plain"), or one only
// (*error says which).
enum class ImageDirKind { Plain, Prepared, Broken };
ImageDirKind ClassifyImageDir(const std::filesystem::path& dir, std::string* error);

}  // namespace zkemu
