// The report of a zkemu recover run: the image and where it was offered, the source the
// recovery used, every listed file checked on the RAM disk, the agent's record, the reset, the
// error when there was one, the RAM-disk image, faults and pool balance. Built once as JSON
// (the boot report of the run inside it); the text form is rendered from the same JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emulator/recover/PreparedImage.h"
#include "emulator/recover/RecoveryVolumeCheck.h"
#include "emulator/scenario/ScenarioRunner.h"

namespace zkemu {

struct RecoverFacts {
  std::string request;
  std::string offered;
  const PreparedImage* image = nullptr;
  std::string downloadUrl;  // credentials masked; empty without the network
  bool ownServer = false;
  uint64_t serverRequests = 0;
  std::filesystem::path work;
  std::filesystem::path scenarioFile;  // empty when not written (it would hold credentials)
  std::filesystem::path ramDiskImage;
  std::string ramDiskProblem;
  const VolumeCheck* volume = nullptr;
  std::optional<uint32_t> sourceKind;
  bool agentStarted = false;
  std::string lastBoxTitle;  // the last box drawn that was not a progress screen
  std::vector<std::string> lastBox;
};

nlohmann::json BuildRecoverReport(ScenarioMachine& run, const RecoverFacts& facts);
std::string RenderRecoverReport(const nlohmann::json& report);

}  // namespace zkemu
