// Recovery images as the people who prepare them see them: a directory with recovery.mft,
// recovery.sig and the files the manifest lists. Writing one, and judging one with the recovery
// driver's own parser, signature check, path rules and digest check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "recovery/acquire/ManifestParser.h"

namespace zkemu {

inline constexpr const char* kManifestName = "recovery.mft";
inline constexpr const char* kSignatureName = "recovery.sig";

// The manifest of every file under dir (recovery.mft and recovery.sig at its root left out), in
// path order: "agent_version=N", then one "SHA256 PATH SIZE" line per file, '/' between parts.
// Empty with the reasons in *problems when a file could not be listed (unreadable, a name the
// parser would not take, a path a recovery refuses) or there is none.
std::string BuildManifest(const std::filesystem::path& dir, uint16_t agentVersion, std::vector<std::string>* problems);

struct ImageFileVerdict {
  std::string path;
  uint64_t size = 0;
  std::string refusal;  // empty when a recovery takes the file
};

struct ImageVerdict {
  std::vector<std::string> image;  // what refuses the image as a whole
  uint16_t agentVersion = 0;
  std::vector<ImageFileVerdict> files;
  std::string listEnd;  // why the entry list ended
  bool Refused() const;
};

// Why the manifest's entry list ended, in words, from the walk's result (text: the manifest).
std::string ManifestListEnd(EFI_STATUS walk, const zk::recovery::ManifestWalkEnd& end, const std::string& text);

// Judges dir as a recovery from a local source would, with the 256-byte signing key.
ImageVerdict JudgeImage(const std::filesystem::path& dir, const std::vector<uint8_t>& key);

}  // namespace zkemu
