// The RAM disk a recovery filled, judged from outside the driver: its GPT names the recovery
// partition, the FAT volume there holds recovery.mft, and every file the manifest lists is read
// back and its size and SHA-256 compared with the manifest's line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/storage/BlockDevice.h"

namespace zkemu {

struct VolumeFileCheck {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string problem;  // empty when the file on the volume is what the manifest lists
};

struct VolumeCheck {
  std::string problem;  // why the volume could not be judged at all (no GPT, no FAT, no manifest)
  uint64_t partitionOffset = 0;
  uint16_t agentVersion = 0;
  std::vector<VolumeFileCheck> files;
  bool AllVerified() const;
};

VolumeCheck CheckRecoveryVolume(ByteStore& disk);

}  // namespace zkemu
