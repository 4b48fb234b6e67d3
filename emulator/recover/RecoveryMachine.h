// The machine of a zkemu recover run, as a scenario: both drivers, the vendor services a whole
// recovery calls, a request of the chosen type, and the image where the run puts it: behind a
// download URL, on an "LZ_AED" USB stick, on the embedded recovery device, or on all three.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "emulator/recover/PreparedImage.h"
#include "emulator/scenario/ScenarioBuilder.h"

namespace zkemu {

enum class ImagePlace { Network, Local, Embedded, All };

struct RecoveryMachineOptions {
  uint32_t requestType = 3;  // 1 user, 2 boot failure, 3 application, 4 runtime protection
  ImagePlace place = ImagePlace::Network;
  std::string downloadUrl;            // the image's directory URL, for the network
  std::string downloadUser;           // its credentials, when it has any
  std::string downloadPassword;
  std::filesystem::path publicKey;    // the key the machine trusts
  std::filesystem::path localDisk;    // disk images holding the image (WriteSourceDisk)
  std::filesystem::path embeddedDisk;
};

inline constexpr const char* kLocalVolumeLabel = "LZ_AED";
inline constexpr const char* kEmbeddedVolumeLabel = "ZK_EMBED";

// Whether the place offers the image on the network, on the stick, on the embedded device.
bool OffersNetwork(ImagePlace place);
bool OffersLocal(ImagePlace place);
bool OffersEmbedded(ImagePlace place);

// A disk image at path (sparse) with one FAT volume labelled label holding every file of image.
bool WriteSourceDisk(const PreparedImage& image, const std::string& label, const std::filesystem::path& path,
                     std::string* error);

// The scenario: one boot that requests the recovery and ends in its reset.
ScenarioBuilder RecoveryMachineScenario(const RecoveryMachineOptions& options);

}  // namespace zkemu
