#include "emulator/image/RecoveryImage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "emulator/boot/ProbeBoot.h"
#include "emulator/core/HostFiles.h"
#include "emulator/core/RsaKeys.h"
#include "emulator/core/StatusText.h"
#include "emulator/probes/RecoveryManifestProbe.h"
#include "emulator/probes/RecoveryVerificationProbe.h"
#include "platform/vendor/RecoveryCryptoProtocol.h"
#include "recovery/acquire/ManifestParser.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace fs = std::filesystem;
namespace {

// A regular file only: a directory or a FIFO where a file is listed reads as missing, not as an
// exception or a wait. FAT32 holds no file of 4 GiB or more.
std::optional<std::vector<uint8_t>> ReadBytes(const fs::path& path) {
  std::string bytes;
  if (!ReadHostFile(path.string(), 0xFFFFFFFFull, &bytes, nullptr)) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Boots the verification probe on a machine with the crypto service: the driver's own path
// rules, signature check and digest check, valid while boot lives. Null with *error when it did
// not start.
RecoveryVerificationProbeProtocol* StartChecks(ProbeBoot& boot, std::string* error) {
  return static_cast<RecoveryVerificationProbeProtocol*>(
      boot.Start("RecoveryVerificationProbe", gRecoveryVerificationProbeProtocolGuid, error));
}

// Why a recovery refuses a manifest path, or empty.
std::string PathRefusal(RecoveryVerificationProbeProtocol& checks, const std::u16string& path) {
  if (checks.CheckManifestPath(path.c_str()) == EFI_SUCCESS) {
    return "";
  }
  if (checks.IsProtectedPath(path.c_str())) {
    return "lies in, or is a parent of, the protected directory efi/zk/devfw";
  }
  return "is not a plain relative path (an empty, \".\" or \"..\" part, spaces around a part, trailing dots, or "
         "a drive prefix)";
}

// Whether the manifest pattern takes the path whole: printable characters without spaces.
bool PathParses(const std::string& path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// An entry as the walk gave it, kept after the walk's machine is gone.
struct ListedFile {
  std::u16string path;
  uint64_t size;
  std::vector<uint8_t> digest;
};

EFI_STATUS CollectEntry(void* context, const zk::recovery::ManifestEntry& entry) {
  std::u16string path;
  for (const CHAR16* p = entry.Path; *p != 0; ++p) {
    path.push_back(*p);
  }
  static_cast<std::vector<ListedFile>*>(context)->push_back(
      {path, entry.Size, std::vector<uint8_t>(entry.Digest, entry.Digest + sizeof(entry.Digest))});
  return EFI_SUCCESS;
}

void JudgeEntry(RecoveryVerificationProbeProtocol& checks, const fs::path& dir, ImageVerdict* verdict,
                const ListedFile& entry) {
  ImageFileVerdict file{zktools::Ucs2ToUtf8(entry.path), entry.size, ""};
  file.refusal = PathRefusal(checks, entry.path);
  if (file.refusal.empty()) {
    std::string hostPath = file.path;
    std::replace(hostPath.begin(), hostPath.end(), '\\', '/');
    std::optional<std::vector<uint8_t>> data = ReadBytes(dir / hostPath);
    if (!data || fs::is_directory(dir / hostPath)) {
      file.refusal = "is missing";
    } else if (data->size() > entry.size) {
      file.refusal =
          "is " + std::to_string(data->size()) + " bytes, larger than the declared " + std::to_string(entry.size);
    } else if (checks.CheckFileDigest(data->data(), data->size(), entry.digest.data()) != EFI_SUCCESS) {
      file.refusal = "does not have the SHA-256 digest the manifest gives";
    } else {
      file.size = data->size();
    }
  }
  verdict->files.push_back(file);
}

}  // namespace

bool ImageVerdict::Refused() const {
  return !image.empty() || std::any_of(files.begin(), files.end(), [](const auto& f) { return !f.refusal.empty(); });
}

std::string ManifestListEnd(EFI_STATUS walk, const zk::recovery::ManifestWalkEnd& end, const std::string& text) {
  if (walk == EFI_INVALID_PARAMETER && end.Entries == 0 && end.Reason == EFI_SUCCESS) {
    return text.size() > zk::recovery::kManifestMaxBytes ? "the manifest is too large"
                                                         : "the manifest has no line feed";
  }
  if (end.Reason == EFI_BUFFER_TOO_SMALL) {
    return "a digest of more than 64 hexadecimal digits";
  }
  if (end.Reason == EFI_NOT_FOUND) {
    // The parser reads up to the first NUL byte; what stopped it is the line at the offset.
    const std::string read = text.substr(0, text.find('\0'));
    if (end.Offset >= read.size()) {
      return "the end of the text";
    }
    const size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.begin() + end.Offset, '\n'));
    std::string rest = read.substr(end.Offset, read.find_first_of("\r\n", end.Offset) - end.Offset);
    if (rest.size() > 40) {
      rest = rest.substr(0, 40) + "...";
    }
    // Each byte one character (zero-extended), as the parser sees it, so any byte prints as UTF-8.
    const std::u16string parsed(reinterpret_cast<const unsigned char*>(rest.data()),
                                reinterpret_cast<const unsigned char*>(rest.data()) + rest.size());
    return "line " + std::to_string(line) + " is not an entry: \"" + zktools::Ucs2ToUtf8(parsed) + "\"";
  }
  return "the parser returned " + StatusText(end.Reason);
}

std::string BuildManifest(const fs::path& dir, uint16_t agentVersion, std::vector<std::string>* problems) {
  ProbeBoot boot({"recovery-crypto"});
  std::string startError;
  RecoveryVerificationProbeProtocol* checks = StartChecks(boot, &startError);
  if (checks == nullptr) {
    problems->push_back("the recovery's path rules could not be started: " + startError);
    return std::string();
  }
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) {
      continue;
    }
    const std::string path = fs::relative(it->path(), dir).generic_string();
    if (path == kManifestName || path == kSignatureName) {
      continue;
    }
    if (!PathParses(path)) {
      problems->push_back(path +
                          ": a name with spaces or characters outside printable ASCII, which the manifest "
                          "cannot list");
    } else if (std::string refusal = PathRefusal(*checks, Widen(path)); !refusal.empty()) {
      problems->push_back(path + ": " += refusal += ", which a recovery refuses");
    } else {
      paths.push_back(path);
    }
  }
  if (error) {
    problems->push_back(dir.string() + ": " + error.message());
  }
  if (paths.empty() && problems->empty()) {
    problems->push_back(dir.string() + ": no file to list");
  }
  std::sort(paths.begin(), paths.end());
  std::string manifest = "agent_version=" + std::to_string(agentVersion) + "\n";
  for (const std::string& path : paths) {
    std::optional<std::vector<uint8_t>> data = ReadBytes(dir / path);
    if (!data) {
      problems->push_back(path + ": cannot be read");
      continue;
    }
    manifest += Sha256Hex(data->data(), data->size()) + " " + path + " " + std::to_string(data->size()) + "\n";
  }
  return problems->empty() ? manifest : std::string();
}

ImageVerdict JudgeImage(const fs::path& dir, const std::vector<uint8_t>& key) {
  ImageVerdict verdict;
  const std::optional<std::vector<uint8_t>> manifest = ReadBytes(dir / kManifestName);
  const std::optional<std::vector<uint8_t>> signature = ReadBytes(dir / kSignatureName);
  if (!manifest) {
    verdict.image.push_back(std::string(kManifestName) + " cannot be read");
  }
  if (!signature) {
    verdict.image.push_back(std::string(kSignatureName) + " cannot be read");
  }
  if (!manifest || !signature) {
    return verdict;
  }

  // The entry walk needs the regular-expression service: it runs in a module on a machine of its
  // own, loaded fresh, before the machine that judges the files.
  std::vector<ListedFile> listed;
  zk::recovery::ManifestWalkEnd end{};
  EFI_STATUS walk = EFI_SUCCESS;
  {
    ProbeBoot boot;
    std::string error;
    auto* probe = static_cast<RecoveryManifestProbeProtocol*>(
        boot.Start("RecoveryManifestProbe", gRecoveryManifestProbeProtocolGuid, &error));
    if (probe == nullptr) {
      verdict.image.push_back("the manifest parser could not be started: " + error);
      return verdict;
    }
    walk = probe->WalkManifestEntries(manifest->data(), manifest->size(), CollectEntry, &listed, &end);
  }

  // The path rules, the signature and the digests in the driver's own code, on a machine of
  // their own with the crypto service.
  ProbeBoot boot({"recovery-crypto"});
  std::string error;
  RecoveryVerificationProbeProtocol* checks = StartChecks(boot, &error);
  if (checks == nullptr) {
    verdict.image.push_back("the recovery's checks could not be started: " + error);
    return verdict;
  }

  if (zk::recovery::ReadManifestAgentVersion(manifest->data(), manifest->size(), &verdict.agentVersion) !=
      EFI_SUCCESS) {
    verdict.image.push_back(std::string(kManifestName) + " is shorter than 16 bytes");
  }
  if (key.size() != RECOVERY_KEY_SIZE ||
      checks->VerifyManifestSignature(manifest->data(), manifest->size(), signature->data(), signature->size(),
                                      key.data()) != EFI_SUCCESS) {
    verdict.image.push_back(std::string(kSignatureName) +
                            " is not a signature of recovery.mft by this key, in either byte order");
  }
  for (const ListedFile& entry : listed) {
    JudgeEntry(*checks, dir, &verdict, entry);
  }
  const std::string text(manifest->begin(), manifest->end());
  verdict.listEnd = ManifestListEnd(walk, end, text);
  if (walk == EFI_NOT_FOUND) {
    verdict.image.push_back(std::string(kManifestName) + " lists no file (" + verdict.listEnd + ")");
  } else if (EFI_ERROR(walk)) {
    verdict.image.push_back(std::string(kManifestName) + " cannot be read as a manifest: " + verdict.listEnd);
  }
  return verdict;
}

}  // namespace zkemu
