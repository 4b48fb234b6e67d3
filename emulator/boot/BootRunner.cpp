/*
 * Carries a boot plan through the emulated machine and condenses what happened into a BootOutcome.
 * RunBoot installs the services, resolves, loads and starts the modules one by one, then signals
 * the event groups the plan asks for, with the boot manager between them. A BootEnded exception
 * from that stretch lands in one catch block, and service teardown and the audit follow on either
 * way out. The chosen driver directory is process-wide, so it has to be set before a boot resolves
 * its module names.
 */
#include "emulator/boot/BootRunner.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "emulator/core/StatusText.h"

namespace zkemu {

namespace {

// Drops the directory and the last extension, so "out/drivers/SetupFormsDxe.so" is traced and
// reported as "SetupFormsDxe".
std::string ModuleName(const std::string& path) { return std::filesystem::path(path).stem().string(); }

void Note(EmulatedMachine& m, TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields) {
  m.trace().Record({.kind = kind, .source = "boot", .summary = summary, .fields = std::move(fields)});
}

// A module loaded a second time in one boot would share its driver-wide state with the first
// image, where firmware gives every loaded image its own: the copy is a private file, removed
// at once (the mapping stays until the boot is discarded).
void* OpenModule(const std::string& path, std::map<std::string, unsigned>& loaded, std::string* opened) {
  *opened = path;
  const unsigned count = loaded[path]++;
  if (count == 0) {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a driver; RTLD_LOCAL
    // keeps one module's symbols from satisfying another's.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // Static, so it keeps counting across boots while loaded starts empty in each; with the process
  // id it gives every copy its own name.
  static unsigned copies = 0;
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("zkemu-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + "-" +
                                      std::filesystem::path(path).filename().string());
  std::error_code error;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return nullptr;
  }
  void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(copy, error);
  *opened = copy.string();
  return module;
}

}  // namespace

namespace {
std::string& ChosenDriverDirectory() {
  static std::string dir;
  return dir;
}
}  // namespace

// An empty string undoes the choice and brings back the environment and build fallbacks.
void UseDriverDirectory(const std::string& dir) { ChosenDriverDirectory() = dir; }

std::string DriverDirectory() {
  if (!ChosenDriverDirectory().empty()) {
    return ChosenDriverDirectory();
  }
  if (const char* dir = std::getenv("ZK_BINARY_DIR"); dir != nullptr && *dir != 0) {
    return std::string(dir) + "/drivers";
  }
#ifdef ZKEMU_DRIVER_DIR
  return ZKEMU_DRIVER_DIR;
#else
  return "drivers";
#endif
}

// "SetupFormsDxe" and "SetupFormsDxe.so" both become the .so in DriverDirectory(), while
// "./SetupFormsDxe" is returned unchanged. Paths from DefaultDrivers contain a slash, so RunBoot
// can resolve them again without effect.
std::string DriverModulePath(const std::string& entry) {
  if (entry.find('/') != std::string::npos) {
    return entry;
  }
  std::string name = entry;
  // The length test comes first because size() - 3 would wrap for a shorter name and make substr
  // throw.
  if (name.size() < 3 || name.substr(name.size() - 3) != ".so") {
    name += ".so";
  }
  return DriverDirectory() + "/" + name;
}

std::vector<std::string> DefaultDrivers() {
  std::vector<std::string> out;
  for (const char* name : {"RecoveryAgentDxe", "SetupFormsDxe"}) {
    std::string path = DriverModulePath(name);
    if (std::filesystem::exists(path)) {
      out.push_back(path);
    }
  }
  return out;
}

BootOutcome RunBoot(EmulatedMachine& m, const BootPlan& plan, const std::vector<Service*>& services) {
  m.BeginBoot();
  // Marks where this boot's faults start: with 2 here and 5 at the end, the outcome gets the last
  // 3.
  size_t faultsBefore = m.Faults().size();
  BootOutcome outcome;
  outcome.boot = m.BootNumber();
  Note(m, TraceKind::Boot, "boot " + std::to_string(outcome.boot) + " begins",
       {{"boot", std::to_string(outcome.boot)}});

  std::vector<std::string> drivers = plan.drivers.empty() ? DefaultDrivers() : plan.drivers;
  std::map<std::string, unsigned> loaded;
  try {
    for (Service* s : services) {
      s->Install(m);
    }
    // Each phase is set before its work starts, so after a BootEnded it names the phase that was
    // cut short.
    outcome.reachedPhase = BootPhase::DriverDispatch;
    m.MarkDriverDispatch();
    for (const std::string& entry : drivers) {
      std::string path = DriverModulePath(entry);
      std::string name = ModuleName(path);
      std::string opened;
      void* module = OpenModule(path, loaded, &opened);
      if (module == nullptr) {
        // Can be null when the private copy failed before dlopen was reached, hence the "?"
        // fallback.
        const char* why = dlerror();
        Note(m, TraceKind::Driver, "cannot load " + name + ": " + (why ? why : "?"),
             {{"driver", name}, {"status", StatusText(EFI_LOAD_ERROR)}});
        outcome.entryStatus.emplace_back(name, EFI_LOAD_ERROR);
        continue;
      }
      // Handed over before the entry point lookup, so a module without one is adopted too.
      m.AdoptModule(module, opened);
      auto entryPoint = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(module, "DriverEntryPoint"));
      if (entryPoint == nullptr) {
        Note(m, TraceKind::Driver, name + " has no entry point",
             {{"driver", name}, {"status", StatusText(EFI_LOAD_ERROR)}});
        outcome.entryStatus.emplace_back(name, EFI_LOAD_ERROR);
        continue;
      }
      EFI_HANDLE image = m.CreateHostImage(name);
      Note(m, TraceKind::Driver, "start " + name, {{"driver", name}, {"action", "start"}});
      // Recorded before the call: an entry that resets never returns here.
      outcome.entryStatus.emplace_back(name, EFI_NOT_STARTED);
      EFI_STATUS status = m.StartHostImage(image, entryPoint);
      outcome.entryStatus.back().second = status;
      Note(m, TraceKind::Driver, name + " entry returned " + StatusText(status),
           {{"driver", name}, {"action", "entry"}, {"status", StatusText(status)}});
      // As in firmware, a driver whose entry returns an error loses its image, and the drivers
      // after it still start.
      if (EFI_ERROR(status)) {
        m.DiscardImage(image);
      }
    }
    if (plan.signalEndOfDxe) {
      outcome.reachedPhase = BootPhase::EndOfDxe;
      m.SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
    }
    if (plan.bootManager) {
      // No phase of its own: if the boot ends in here, the outcome still shows EndOfDxe, or
      // DriverDispatch when that signal was left out.
      plan.bootManager();
    }
    if (plan.signalReadyToBoot) {
      outcome.reachedPhase = BootPhase::ReadyToBoot;
      m.SignalEventGroup(gEfiEventReadyToBootGuid);
    }
    outcome.reachedPhase = BootPhase::Done;
  } catch (const BootEnded& ended) {
    m.SettleAfterBootEnded();
    if (ended.isReset) {
      outcome.resetType = ended.type;
      outcome.resetStatus = ended.status;
    } else {
      outcome.stopped = true;
    }
    outcome.endReason = m.trace().Redact(ended.reason);
  }
  for (Service* s : services) {
    // One try per service, so a service that ends the boot again does not keep the others from
    // their EndBoot.
    try {
      if (plan.endServices)
        s->EndBoot(m);
    } catch (const BootEnded&) {
      // The boot is over already.
    }
  }
  m.CheckVariablesForSecrets();
  // Taken after the EndBoot calls, so the figures describe what is left once the services have
  // finished.
  EmulatedMachine::Audit audit = m.AuditBoot();
  outcome.poolBalance = audit.poolBalance;
  outcome.openEvents = audit.openEvents;
  outcome.openedProtocols = audit.openedProtocols;
  outcome.faults.assign(m.Faults().begin() + static_cast<std::ptrdiff_t>(faultsBefore), m.Faults().end());
  Note(m, TraceKind::Boot,
       "boot " + std::to_string(outcome.boot) + " ends" + (outcome.Reset() ? " in a reset" : "") +
           (outcome.stopped ? " (stopped: " + outcome.endReason + ")" : ""),
       {{"boot", std::to_string(outcome.boot)},
        {"pool-balance", std::to_string(outcome.poolBalance)},
        {"open-events", std::to_string(outcome.openEvents)}});
  return outcome;
}

}  // namespace zkemu
