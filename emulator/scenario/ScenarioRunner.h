// Runs a scenario on an emulated machine: applies what the scenario says the machine is,
// creates its services once (they live across boots, as the machine's hardware does), runs boot
// after boot while each ends in a reset, and checks the scenario's expectations.
//
//   ScenarioMachine run(LoadScenarioFile("samples/scenarios/first-boot.yaml"));
//   std::vector<BootOutcome> boots = run.RunAll();
//   EXPECT_THAT(run.CheckExpectations(), IsEmpty());
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/BootPlan.h"
#include "emulator/machine/EmulatedMachine.h"
#include "emulator/core/Service.h"
#include "emulator/core/VariableStore.h"
#include "emulator/scenario/Scenario.h"

namespace zkemu {

struct BootRecord {
  BootOutcome outcome;
  std::vector<VariableChange> variableChanges;
  std::vector<std::string> screen;  // The text console as the boot left it.
};

class ScenarioMachine {
 public:
  explicit ScenarioMachine(Scenario scenario);
  ~ScenarioMachine();
  ScenarioMachine(const ScenarioMachine&) = delete;
  ScenarioMachine& operator=(const ScenarioMachine&) = delete;

  const Scenario& scenario() const { return scenario_; }
  EmulatedMachine& machine() { return *machine_; }
  const EmulatedMachine& machine() const { return *machine_; }
  // The service object of a registry name (built-in services included), or null when absent.
  Service* FindService(const std::string& name) const;
  template <typename T>
  T* Get(const std::string& name) const {
    return ServiceAs<T>(FindService(name), name);
  }

  // Non-volatile variables, CMOS and the scenario's disks from a state directory (zkemu
  // --state): loaded when the directory holds them, in place of the scenario's own NV
  // variables, CMOS bytes and freshly built disks. Disks are kept as disks/NAME.img (sparse raw
  // images for sgdisk, fsck.fat or mtools); a disk the scenario gives as an image file is that
  // file already and is not copied.
  bool LoadState(const std::string& dir, std::string* error);
  bool SaveState(const std::string& dir, std::string* error) const;

  // One boot with the scenario's driver list (unless the plan names drivers).
  const BootRecord& RunBoot(BootPlan plan = {});
  // Boots while each ends in a reset, at most scenario().boots times.
  const std::vector<BootRecord>& RunAll(const BootPlan& plan = {});
  const std::vector<BootRecord>& Boots() const { return boots_; }

  // Each unmet expectation as one line "FILE:LINE: what was expected, what happened".
  std::vector<std::string> CheckExpectations() const;

 private:
  class ScenarioVariablesPart;
  class SnapshotPart;

  Scenario scenario_;
  std::unique_ptr<EmulatedMachine> machine_;
  std::vector<std::pair<std::string, std::unique_ptr<Service>>> services_;
  std::unique_ptr<ScenarioVariablesPart> variablesPart_;
  std::unique_ptr<SnapshotPart> snapshotPart_;
  std::vector<BootRecord> boots_;
};

std::vector<VariableChange> DiffVariables(const std::vector<StoredVariable>& before,
                                          const std::vector<StoredVariable>& after);

}  // namespace zkemu
