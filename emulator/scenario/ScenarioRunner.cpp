/*
 * Turns a loaded scenario into a machine, boots it as often as the scenario allows and compares
 * the outcome with what was expected. The constructor stores the non-volatile variables and
 * creates the services once; LoadState may then lay saved state over them before the first boot.
 * Each RunBoot installs the same services again between two helper parts, one that restores
 * volatile variables and one that takes a snapshot, and appends a record to boots_.
 * CheckExpectations reads those records, the variable store and the trace, so it belongs after the
 * last boot.
 */
#include "emulator/scenario/ScenarioRunner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "emulator/boot/BootRunner.h"
#include "emulator/core/Trace.h"
#include "emulator/platform/Cmos.h"
#include "emulator/platform/Console.h"
#include "emulator/platform/BuiltInServices.h"
#include "emulator/core/Settings.h"
#include "emulator/storage/DiskBuilder.h"

namespace zkemu {

// Volatile variables of the scenario stand for what other firmware creates at every boot, so
// they are put back into each boot; non-volatile ones are stored once, before the first.
class ScenarioMachine::ScenarioVariablesPart : public Service {
 public:
  // Keeps a reference, not a copy, so the scenario's variable list has to outlive this part and
  // stay in place.
  explicit ScenarioVariablesPart(const std::vector<StoredVariable>& variables) : variables_(variables) {}
  void Install(Machine& machine) override {
    for (const StoredVariable& v : variables_) {
      if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
        machine.variables().Put(v);
      }
    }
  }

 private:
  const std::vector<StoredVariable>& variables_;
};

// Last in the list: what the store holds once the machine is set up and before any driver runs.
class ScenarioMachine::SnapshotPart : public Service {
 public:
  // Overwrites the snapshot of the boot before, so RunBoot has to compare against it before the
  // next boot starts.
  void Install(Machine& machine) override { before = machine.variables().All(); }
  std::vector<StoredVariable> before;
};

namespace {

std::string Line(const Scenario& s, int line) {
  return (s.file.empty() ? std::string("scenario") : s.file) + (line > 0 ? ":" + std::to_string(line) : "") + ": ";
}

// yaml-cpp counts lines from 0, hence the added one. A missing node, or one that was not parsed
// from text, has no position and gives 0, which Line leaves out.
int LineOf(const YAML::Node& node) { return node && !node.Mark().is_null() ? node.Mark().line + 1 : 0; }

// Each condition that is set must hold, and one that is not set accepts anything. The summary is a
// case-sensitive substring test.
bool Matches(const ExpectedTrace& want, const TraceEvent& e) {
  return (!want.kind || e.kind == *want.kind) &&
         (want.summary.empty() || e.summary.find(want.summary) != std::string::npos) &&
         (!want.boot || *want.boot == e.boot);
}

std::string Describe(const ExpectedTrace& t) {
  std::string out = t.kind ? "a " + std::string(t.kind->name()) + " event" : "an event";
  if (!t.summary.empty())
    out += " with \"" + t.summary + "\"";
  if (t.boot)
    out += " in boot " + std::to_string(*t.boot);
  return out;
}

}  // namespace

// Variables are paired by name and GUID together, and a change of attributes alone counts as
// Changed. Created and changed ones come first in the order of the later list, then the deleted
// ones. With A=1, B=2 before and B=3, C=4 after, the result is B changed, C created, A deleted.
std::vector<VariableChange> DiffVariables(const std::vector<StoredVariable>& before,
                                          const std::vector<StoredVariable>& after) {
  std::vector<VariableChange> changes;
  auto find = [](const std::vector<StoredVariable>& list, const StoredVariable& v) -> const StoredVariable* {
    for (const StoredVariable& x : list) {
      if (x.name == v.name && x.guid == v.guid)
        return &x;
    }
    return nullptr;
  };
  for (const StoredVariable& v : after) {
    const StoredVariable* old = find(before, v);
    if (old == nullptr) {
      // The side that does not exist is left as an empty variable: the old one here, the new one
      // for a deletion.
      changes.push_back({VariableChange::Kind::Created, {}, v});
    } else if (old->data != v.data || old->attributes != v.attributes) {
      changes.push_back({VariableChange::Kind::Changed, *old, v});
    }
  }
  for (const StoredVariable& v : before) {
    if (find(after, v) == nullptr) {
      changes.push_back({VariableChange::Kind::Deleted, v, {}});
    }
  }
  return changes;
}

ScenarioMachine::ScenarioMachine(Scenario scenario)
    : scenario_(std::move(scenario)), machine_(std::make_unique<EmulatedMachine>()) {
  machine_->Activate();
  // The secrets are registered before variables are stored and services configured, so the filter
  // already knows them when those steps run.
  AddScenarioSecrets(scenario_, machine_->trace().secrets());
  if (scenario_.startTime) {
    machine_->SetStartTime(*scenario_.startTime);
  }
  for (const StoredVariable& v : scenario_.variables) {
    // Volatile variables are skipped here because variablesPart_ puts them in at each boot.
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      machine_->variables().Put(v);
    }
  }
  auto create = [this](const std::string& name, const YAML::Node& settings) {
    auto factory = ServiceRegistry().find(name);
    if (factory == ServiceRegistry().end()) {
      return;  // Only built-in services can be missing: a build without that service.
    }
    // Nodes are handles, so removing a key from the settings themselves would also change the
    // scenario; the clone keeps it intact.
    YAML::Node copy = YAML::Clone(settings);
    // A built-in service without an entry arrives with a null node, so the map test comes before
    // the key lookup.
    if (copy.IsMap() && copy["present"]) {
      // A service switched off is never added to services_, so FindService gives null for it and
      // callers have to allow for that.
      if (!ReadBool(copy["present"]))
        return;
      // The key is dealt with here and taken out, so Configure sees only the service's own
      // settings.
      copy.remove("present");
    }
    std::unique_ptr<Service> service = factory->second();
    try {
      service->Configure(copy);
    } catch (const ScenarioError& e) {
      // A service knows nothing of the file its settings came from, so the name is added on the
      // way out.
      throw e.InFile(scenario_.file);
    }
    services_.emplace_back(name, std::move(service));
  };
  // Built-in services come first, in the order of their table, and are created even when the
  // scenario does not mention them. The order of services_ is also the order in which RunBoot
  // lists them.
  for (const BuiltInService& builtIn : BuiltInServices()) {
    auto it = scenario_.services.find(builtIn.service);
    create(builtIn.service, it != scenario_.services.end() ? it->second : YAML::Node());
  }
  for (const auto& [name, settings] : scenario_.services) {
    // Built-in services with an entry were handled by the loop above; without this test they would
    // be created twice.
    if (FindBuiltInService(name) == nullptr) {
      create(name, settings);
    }
  }
  variablesPart_ = std::make_unique<ScenarioVariablesPart>(scenario_.variables);
  snapshotPart_ = std::make_unique<SnapshotPart>();
}

// Defaulted here because the two part classes are complete only in this file, and deleting a part
// through its unique_ptr needs the full type.
ScenarioMachine::~ScenarioMachine() = default;

// Gives null for a service that is switched off, not named in the scenario or not in this build.
// The machine keeps ownership.
Service* ScenarioMachine::FindService(const std::string& name) const {
  for (const auto& [n, s] : services_) {
    if (n == name)
      return s.get();
  }
  return nullptr;
}

namespace {

// A scenario disk's image in a state directory; none for a disk that already is an image file.
std::string DiskImagePath(const std::string& dir, const DiskLayout& layout) {
  // An empty path tells LoadState and SaveState to pass over this disk.
  if (!layout.imageFile.empty())
    return {};
  std::string name = layout.name;
  for (char& c : name) {
    // Other characters, slashes included, become underscores, so the name stays a single file
    // name: "usb 1/a" gives usb_1_a.img. The cast is needed because isalnum is undefined for
    // negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_' && c != '.')
      c = '_';
  }
  return dir + "/disks/" + name + ".img";
}

// Copies a disk's bytes to its image file (save) or back from it. The file is sparse: blocks
// of zeros are not written, so a mostly empty disk costs little space.
bool CopyDiskImage(const std::string& image, ByteStore& disk, bool save, std::string* error) {
  try {
    // Zero blocks are skipped when saving, so an older image has to go first or its bytes would
    // show through in the gaps.
    if (save)
      RemoveEarlierImage(image);
    FileStore file(image, save, save ? disk.size() : 0);
    // An image of another size is refused before anything is copied, so the disk is not left
    // partly overwritten by it.
    if (file.size() != disk.size()) {
      if (error)
        *error = image + " is " + std::to_string(file.size()) + " bytes, not the " + std::to_string(disk.size()) +
                 " of the scenario's disk";
      return false;
    }
    ByteStore& source = save ? disk : static_cast<ByteStore&>(file);
    ByteStore& target = save ? static_cast<ByteStore&>(file) : disk;
    bool readFailed = false;
    // The flag tells which side failed, and together with the direction it decides whether the
    // message names the disk or the image.
    if (EFI_ERROR(CopyStore(source, target, save, &readFailed))) {
      if (error)
        *error = readFailed ? "cannot read " + (save ? "the disk for " + image : image)
                            : "cannot write " + (save ? image : "the disk from " + image);
      return false;
    }
  } catch (const std::exception& e) {
    if (error)
      *error = e.what();
    return false;
  }
  return true;
}

}  // namespace

// Lays saved state over the freshly built machine, so it has to run before the first boot. A
// missing file is no error and leaves what the scenario set up. It stops at the first failure, and
// what was loaded up to then stays loaded.
bool ScenarioMachine::LoadState(const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  const std::string variables = dir + "/variables.json";
  if (fs::exists(variables) && !machine_->variables().LoadNonVolatile(variables, error)) {
    return false;
  }
  const std::string cmos = dir + "/cmos.bin";
  // Without a CMOS service the saved file is ignored.
  if (auto* bank = Get<CmosService>("cmos"); bank != nullptr && fs::exists(cmos) && !bank->Load(cmos, error)) {
    return false;
  }
  if (auto* disks = Get<DisksService>("disks")) {
    for (size_t i = 0; i < disks->layouts().size(); ++i) {
      // Layouts and stores share their index, so layout i describes store i.
      const std::string image = DiskImagePath(dir, disks->layouts()[i]);
      if (image.empty() || !fs::exists(image))
        continue;
      if (!CopyDiskImage(image, *disks->store(i), false, error))
        return false;
    }
  }
  return true;
}

bool ScenarioMachine::SaveState(const std::string& dir, std::string* error) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory that already exists is not an error here, so saving again into the same place
  // works.
  if (ec) {
    if (error)
      *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  if (!machine_->variables().SaveNonVolatile(dir + "/variables.json", error)) {
    return false;
  }
  if (auto* bank = Get<CmosService>("cmos"); bank != nullptr && !bank->Save(dir + "/cmos.bin", error)) {
    return false;
  }
  if (auto* disks = Get<DisksService>("disks")) {
    for (size_t i = 0; i < disks->layouts().size(); ++i) {
      const std::string image = DiskImagePath(dir, disks->layouts()[i]);
      if (image.empty())
        continue;
      std::filesystem::create_directories(dir + "/disks", ec);
      if (!CopyDiskImage(image, *disks->store(i), true, error))
        return false;
    }
  }
  return true;
}

// The plan is taken by value so that the scenario's drivers can fill an empty list without
// changing the caller's plan. The reference returned points into boots_, and a later boot may move
// the records, so it should not be kept across calls.
const BootRecord& ScenarioMachine::RunBoot(BootPlan plan) {
  if (plan.drivers.empty()) {
    plan.drivers = scenario_.drivers;
  }
  std::vector<Service*> list;
  // The order matters: volatile variables go in ahead of the services, and the snapshot comes
  // after them all, so variables set during set-up do not count as changes made by the boot.
  list.push_back(variablesPart_.get());
  for (const auto& [name, service] : services_) {
    list.push_back(service.get());
  }
  list.push_back(snapshotPart_.get());
  // Devices claim their ports again in every boot.
  machine_->io().Clear();
  machine_->Activate();
  // What a state directory brought along is as secret as what the scenario says.
  machine_->trace().secrets().AddSecretVariables(machine_->variables().All());
  BootRecord record;
  // The qualified name is needed because the plain one would find this member function.
  record.outcome = ::zkemu::RunBoot(*machine_, plan, list);
  record.variableChanges = DiffVariables(snapshotPart_->before, machine_->variables().All());
  // Screen text may show a secret, so each line is redacted before it is kept. Without a console
  // service the record has no screen.
  if (auto* console = Get<ConsoleOutService>("console-out")) {
    for (const std::string& line : console->ScreenLines()) {
      record.screen.push_back(machine_->trace().Redact(line));
    }
  }
  boots_.push_back(std::move(record));
  return boots_.back();
}

// With boots set to 3 and a second boot that does not reset, two boots run. Records of earlier
// RunBoot calls stay in the list and are returned too.
const std::vector<BootRecord>& ScenarioMachine::RunAll(const BootPlan& plan) {
  for (uint32_t i = 0; i < scenario_.boots; ++i) {
    const BootRecord& record = RunBoot(plan);
    if (!record.outcome.Reset() || record.outcome.stopped) {
      break;
    }
  }
  return boots_;
}

// Gathers every failure instead of stopping at the first; an empty result means that all
// expectations held or that there were none. Variables are judged as the store holds them now,
// after the last boot.
std::vector<std::string> ScenarioMachine::CheckExpectations() const {
  std::vector<std::string> failures;
  const Expectations& e = scenario_.expect;
  if (!e.present) {
    return failures;
  }
  // Both nodes are const, so looking up a key that is missing does not add it to the model.
  const YAML::Node expectNode = scenario_.root["expect"];
  if (e.resets) {
    std::vector<const BootOutcome*> resets;
    for (const BootRecord& b : boots_) {
      if (b.outcome.Reset())
        resets.push_back(&b.outcome);
    }
    const int line = LineOf(expectNode["resets"]);
    // With different counts the resets cannot be paired one to one, so only the count is reported.
    if (resets.size() != e.resets->size()) {
      failures.push_back(Line(scenario_, line) + "expected " + std::to_string(e.resets->size()) + " reset(s), got " +
                         std::to_string(resets.size()));
    } else {
      for (size_t i = 0; i < resets.size(); ++i) {
        const ExpectedReset& want = (*e.resets)[i];
        // The dereference relies on Reset() holding only for outcomes that have a type. Messages
        // number the resets from 1.
        if (want.type && *want.type != *resets[i]->resetType) {
          failures.push_back(Line(scenario_, line) + "reset " + std::to_string(i + 1) + ": expected " +
                             ResetTypeName(*want.type) + ", got " + ResetTypeName(*resets[i]->resetType));
        }
        if (want.status && *want.status != resets[i]->resetStatus) {
          failures.push_back(Line(scenario_, line) + "reset " + std::to_string(i + 1) + ": expected status " +
                             std::to_string(*want.status) + ", got " + std::to_string(resets[i]->resetStatus));
        }
      }
    }
  }
  for (const ExpectedVariable& want : e.variables) {
    const std::string name = Ucs2ToUtf8(want.name);
    std::optional<StoredVariable> got = machine_->variables().Find(want.name, want.guid);
    if (want.absent) {
      if (got)
        failures.push_back(Line(scenario_, want.line) + "variable " + name + " exists, expected none");
      continue;
    }
    if (!got) {
      failures.push_back(Line(scenario_, want.line) + "variable " + name + " does not exist");
      continue;
    }
    // Attributes and data are tested separately, so one variable can give two failures.
    if (want.attributes && *want.attributes != got->attributes) {
      failures.push_back(Line(scenario_, want.line) + "variable " + name + ": attributes " +
                         FormatAttributes(got->attributes) + ", expected " + FormatAttributes(*want.attributes));
    }
    if (want.data && *want.data != got->data) {
      // A failed expectation on a secret says only that it differs.
      auto view = [&](const std::vector<uint8_t>& data) {
        // Either the name or the content can make a value secret. The content test runs on each
        // side by itself, so the expected data may be hidden while the actual data is shown.
        return IsSecretVariableName(want.name) || HoldsUrlCredentials(data.data(), data.size())
                   ? "(secret, " + std::to_string(data.size()) + " bytes)"
                   : FormatHex(data, 32);
      };
      failures.push_back(Line(scenario_, want.line) + "variable " + name + ": data " + view(got->data) + ", expected " +
                         view(*want.data));
    }
  }
  const std::vector<TraceEvent>& events = machine_->trace().Events();
  for (const ExpectedTrace& want : e.traceContains) {
    bool found = false;
    // One match in any boot is enough, unless the expectation names a boot.
    for (const TraceEvent& ev : events)
      found = found || Matches(want, ev);
    if (!found)
      failures.push_back(Line(scenario_, want.line) + "no trace of " + Describe(want));
  }
  for (const ExpectedTrace& want : e.traceAbsent) {
    for (const TraceEvent& ev : events) {
      if (Matches(want, ev)) {
        failures.push_back(Line(scenario_, want.line) + "unexpected " + Describe(want) + ": " + ev.summary);
        // One report for each expectation is enough, even if many events match.
        break;
      }
    }
  }
  // Only false demands something; true or a missing key leaves faults unchecked.
  if (e.faults && !*e.faults) {
    for (const BootRecord& b : boots_) {
      for (const std::string& f : b.outcome.faults) {
        failures.push_back(Line(scenario_, LineOf(expectNode["faults"])) + "fault in boot " +
                           std::to_string(b.outcome.boot) + ": " + f);
      }
    }
  }
  return failures;
}

}  // namespace zkemu
