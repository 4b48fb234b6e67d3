// zkemu strings SET [--lang PLATFORMLANG] [--drivers DIR] [IDS...]
//
// SET "setup" (SetupStrings) shows the setup driver's strings instead: the driver is booted and
// each identifier is read from its strings package list in the language a browser picks for
// PLATFORMLANG; an identifier that language leaves out shows the en-US text, marked "(en-US)".
//
// Prints the recovery driver's strings of one set as the driver fetches them on a machine whose
// PlatformLang variable holds PLATFORMLANG (absent without --lang): the driver's own code runs
// (the recovery UI probe module, built from the driver's library), registers the set, chooses
// the language and fetches each identifier. Lines read
//    29  "text"                      the dialogs' fetch (with its second try in en-US)
//    12  "text"  (screens: none)     when the screens' fetch, which has no second try, gets nothing
// SET is RecoveryUiStrings, ButtonCaptionStrings or SecureBootPromptStrings (or ui, buttons,
// secure-boot); IDS are identifiers or ranges (3 7-9), every identifier of the set by default.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "emulator/boot/BootRunner.h"
#include "emulator/boot/ProbeBoot.h"
#include "emulator/cli/Command.h"
#include "emulator/core/Settings.h"
#include "emulator/hii/HiiDatabase.h"
#include "emulator/machine/EmulatedMachine.h"
#include "emulator/platform/BuiltInServices.h"
#include "emulator/probes/RecoveryUiProbe.h"

namespace zkemu {
namespace {

// Printed when SET is missing and handed to the command registration, so both show one syntax.
constexpr const char* kUsage = "zkemu strings SET [--lang PLATFORMLANG] [--drivers DIR] [IDS...]";

// The setup driver's strings-only package list.
constexpr EFI_GUID kSetupStringsGuid = {0xA0A3FEC9, 0xFE9D, 0x4CE7, {0x8D, 0xB4, 0x9C, 0x54, 0xF3, 0xF1, 0x9E, 0x5A}};
// The last identifier listed when no IDS are given. It must stay below 0xFFFF: the default loop
// counts in a 16-bit EFI_STRING_ID, which would wrap to 0 and never end.
constexpr EFI_STRING_ID kSetupStringCount = 1291;

// What ties a name on the command line to the probe's two ways of reaching a set: by GUID once it
// is registered, by index to register it.
struct StringSetInfo {
  const char* name;
  const char* alias;
  uint32_t probeIndex;
  EFI_GUID guid;
  // Bounds only the default listing, 1 to count. An identifier typed by the user is not compared
  // with it and goes to the driver as given.
  EFI_STRING_ID count;
};

const StringSetInfo kSets[] = {
    {"RecoveryUiStrings", "ui", 0, {0x09F004D3, 0x38F7, 0x4DFE, {0xAF, 0xA2, 0xEF, 0x2D, 0xEE, 0x28, 0x41, 0x30}}, 67},
    {"ButtonCaptionStrings",
     "buttons",
     1,
     {0xD8D21DBF, 0x63AB, 0x4673, {0xB4, 0xCB, 0x52, 0x28, 0xDC, 0x5B, 0x30, 0x9E}},
     8},
    {"SecureBootPromptStrings",
     "secure-boot",
     2,
     {0x93B73455, 0x2217, 0x4882, {0xAD, 0x32, 0xC8, 0x07, 0xF5, 0x1A, 0xE3, 0x62}},
     7},
};

// Keeps each string on one output line: the three characters A, quote and line feed come out as
// "A\"\n" with the outer quotes added here.
std::string Shown(const std::u16string& text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\n') {
      out += "\\n";
    } else if (c == u'"') {
      out += "\\\"";
    } else {
      out += Ucs2ToUtf8(std::u16string(1, c));
    }
  }
  return out + "\"";
}

// The built-in services every command boot has.
std::vector<std::pair<std::string, std::unique_ptr<Service>>> StartBuiltInServices(std::vector<Service*>& services) {
  // parts owns the services, while the services argument receives plain pointers to the same
  // objects. The caller must keep the returned vector for as long as it uses those pointers.
  // Growth of parts moves only the unique_ptrs, so pointers taken earlier stay valid.
  std::vector<std::pair<std::string, std::unique_ptr<Service>>> parts;
  for (const BuiltInService& builtIn : BuiltInServices()) {
    auto it = ServiceRegistry().find(builtIn.service);
    // A built-in service with no registered factory is passed over, and the boot then runs without
    // it.
    if (it == ServiceRegistry().end())
      continue;
    parts.emplace_back(builtIn.service, it->second());
    parts.back().second->Configure(YAML::Node(YAML::NodeType::Map));
    services.push_back(parts.back().second.get());
  }
  return parts;
}

// Call this before the boot starts, so that drivers find the variable when they choose a language.
// Without a value nothing is written, which differs from an empty value: that one creates the
// variable with just a terminator.
void SetPlatformLang(EmulatedMachine& machine, const std::optional<std::string>& language) {
  if (language) {
    std::vector<uint8_t> data(language->begin(), language->end());
    // PlatformLang is a null-terminated ASCII string and the terminator counts in its size, so
    // ja-JP is stored as 6 bytes.
    data.push_back(0);
    machine.variables().Put({u"PlatformLang", gEfiGlobalVariableGuid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                             data});
  }
}

// Reads the strings from the emulator's own HII database after the boot, without calling a fetch
// function in the driver. The machine is declared first and so destroyed last, after the services
// in parts.
int ShowSetupStrings(const std::optional<std::string>& language, std::vector<EFI_STRING_ID> ids, CommandIo& io) {
  EmulatedMachine machine;
  std::vector<Service*> services;
  const auto parts = StartBuiltInServices(services);
  SetPlatformLang(machine, language);
  BootPlan plan;
  plan.drivers = {"SetupFormsDxe"};
  // The strings are looked up once RunBoot returns, and the listing asks for no Ready-to-Boot
  // work.
  plan.signalReadyToBoot = false;
  RunBoot(machine, plan, services);
  // Borrowed from the HII service that parts owns, so it may be used until this function returns.
  // If several lists carry the GUID, the last one found is used.
  const HiiPackageList* list = nullptr;
  for (const auto& [name, service] : parts) {
    if (auto* hii = ServiceAs<HiiDatabaseService>(service.get(), name)) {
      for (const auto& l : hii->Lists()) {
        if (std::memcmp(&l->guid, &kSetupStringsGuid, sizeof(EFI_GUID)) == 0)
          list = l.get();
      }
    }
  }
  // With no --lang the package is picked as for en-US, though the heading still says "absent"
  // because the variable was not set.
  const HiiStringPackage* chosen = list == nullptr ? nullptr : BestStringPackage(*list, language.value_or("en-US"));
  if (chosen == nullptr) {
    io.err << "zkemu strings: the setup strings were not registered\n";
    return 1;
  }
  if (ids.empty()) {
    for (EFI_STRING_ID id = 1; id <= kSetupStringCount; ++id)
      ids.push_back(id);
  }
  const auto name = PackageString(*chosen, 1);
  io.out << "SetupStrings, PlatformLang " << language.value_or("absent") << ": " << chosen->language << " "
         << (name ? Ucs2ToUtf8(*name) : std::string("?")) << "\n";
  for (EFI_STRING_ID id : ids) {
    char number[8];
    // Pads to four columns, so 7 becomes three spaces and the digit. The largest 16-bit
    // identifier, 65535, takes five digits and a terminator, which fits the 8 bytes.
    std::snprintf(number, sizeof number, "%4u", id);
    io.out << number << "  ";
    if (auto text = PackageString(*chosen, id)) {
      io.out << Shown(*text) << "\n";
    } else if (auto english = PackageString(list->strings.front(), id)) {
      // The fallback is the first package in the list, and the mark shows that package's own
      // language tag.
      io.out << Shown(*english) << "  (" << list->strings.front().language << ")\n";
    } else {
      io.out << "none\n";
    }
  }
  // Faults recorded by the machine make the exit code 1 even when every string was printed.
  return machine.Faults().empty() ? 0 : 1;
}

// Turns "3" into 3 and "7-9" into 7, 8, 9. In the range, the first strtoul stops at the dash with
// 7 and the second reads 9 from behind it. Zero, a descending range and numbers above 0xFFFF are
// refused. Identifiers are appended only after both ends pass, so a false return leaves ids as it
// was.
bool ParseIds(const std::string& arg, std::vector<EFI_STRING_ID>& ids) {
  const size_t dash = arg.find('-');
  char* end = nullptr;
  const unsigned long first = std::strtoul(arg.c_str(), &end, 10);
  if (end == arg.c_str() || first == 0 || first > 0xFFFF)
    return false;
  unsigned long last = first;
  if (dash != std::string::npos) {
    const char* rest = arg.c_str() + dash + 1;
    last = std::strtoul(rest, &end, 10);
    if (end == rest || last < first || last > 0xFFFF)
      return false;
  } else if (*end != 0) {
    // Without a dash the number must fill the whole argument, so "3x" is refused.
    return false;
  }
  // The counter is wider than EFI_STRING_ID, so a range ending at 65535 finishes instead of
  // wrapping to 0.
  for (unsigned long id = first; id <= last; ++id)
    ids.push_back(static_cast<EFI_STRING_ID>(id));
  return true;
}

// Parses all arguments before any boot starts. SET must come before the IDS, while options may
// stand anywhere. Exit code 2 means bad arguments or an absent probe module, 1 a failed
// registration or machine faults. Repeated identifiers are printed again, in the order given.
int RunStringsCommand(const std::vector<std::string>& args, CommandIo& io) {
  const StringSetInfo* set = nullptr;
  bool setup = false;
  std::optional<std::string> language;
  std::vector<EFI_STRING_ID> ids;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--lang" || a == "--drivers") && i + 1 >= args.size()) {
      io.err << "zkemu strings: " << a << " needs a value (zkemu help strings)\n";
      return 2;
    }
    if (a == "--lang" || a == "--drivers") {
      if (a == "--lang") {
        language = args[++i];
      } else {
        const std::string& dir = args[++i];
        // The error_code overload keeps a path that cannot be examined from throwing; it is
        // reported like any other non-directory.
        if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
          io.err << "zkemu strings: --drivers " << dir << " is not a directory\n";
          return 2;
        }
        // Takes effect during parsing, so the directory is in place before the module check and
        // either boot.
        UseDriverDirectory(dir);
      }
    } else if (set == nullptr && !setup && (a == "setup" || a == "SetupStrings")) {
      setup = true;
    } else if (set == nullptr && !setup && !a.empty() && a[0] != '-') {
      for (const StringSetInfo& s : kSets) {
        if (a == s.name || a == s.alias)
          set = &s;
      }
      if (set == nullptr) {
        io.err << "zkemu strings: no string set " << a << " (RecoveryUiStrings, ButtonCaptionStrings, "
               << "SecureBootPromptStrings, SetupStrings, or ui, buttons, secure-boot, setup)\n";
        return 2;
      }
    } else if ((set != nullptr || setup) && ParseIds(a, ids)) {
    } else if ((set != nullptr || setup) && !a.empty() && a[0] != '-') {
      // Reached when ParseIds refused the argument. The branch above is empty because ParseIds has
      // already appended the identifiers in its condition.
      io.err << "zkemu strings: " << a << " is not an identifier or a range (e.g. 3 or 7-9)\n";
      return 2;
    } else {
      io.err << "zkemu strings: unexpected " << a << " (zkemu help strings)\n";
      return 2;
    }
  }
  if (setup) {
    return ShowSetupStrings(language, ids, io);
  }
  if (set == nullptr) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }
  if (ids.empty()) {
    for (EFI_STRING_ID id = 1; id <= set->count; ++id)
      ids.push_back(id);
  }
  // Checked before the probe boot is built, so an absent module gives its own message and exit
  // code 2 rather than a registration failure.
  if (std::string missing = ProbeBoot::MissingModule("RecoveryUiProbe"); !missing.empty()) {
    io.err << "zkemu strings: " << missing << "\n";
    return 2;
  }
  ProbeBoot boot;
  EmulatedMachine& machine = boot.machine();
  // Must stay ahead of Start, which runs the driver code that can read the variable.
  SetPlatformLang(machine, language);
  std::string error;
  auto* probe =
      static_cast<RecoveryUiProbeProtocol*>(boot.Start("RecoveryUiProbe", gRecoveryUiProbeProtocolGuid, &error));
  EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
  if (probe == nullptr) {
    io.err << "zkemu strings: the recovery strings could not be registered\n";
    return 1;
  }
  // The set may already be registered once the module has started. Looking it up by GUID first
  // avoids registering it twice; the index is used only when the lookup finds nothing.
  EFI_HII_HANDLE handle = probe->FindStringSet(&set->guid);
  if (handle == nullptr && EFI_ERROR(probe->RegisterStringSet(set->probeIndex, &handle))) {
    io.err << "zkemu strings: " << set->name << " could not be registered\n";
    return 1;
  }
  // Takes ownership of a string the probe returned: copies it, then gives the buffer back to the
  // boot services' pool. Each result must pass through here once. Null means that the fetch got
  // nothing, which stays distinct from an empty string.
  auto take = [&](CHAR16* text) -> std::optional<std::u16string> {
    if (text == nullptr)
      return std::nullopt;
    std::u16string out(text);
    bs->FreePool(text);
    return out;
  };
  const auto name = take(probe->GetStringWithFallback(handle, 1));
  io.out << set->name << ", PlatformLang " << (language ? *language : std::string("absent")) << ": "
         << (name ? Ucs2ToUtf8(*name) : std::string("?")) << "\n";
  for (EFI_STRING_ID id : ids) {
    const auto dialogs = take(probe->GetStringWithFallback(handle, id));
    const auto screens = take(probe->GetPackageString(&set->guid, id));
    char number[8];
    std::snprintf(number, sizeof number, "%4u", id);
    io.out << number << "  " << (dialogs ? Shown(*dialogs) : std::string("none"));
    // The mark needs a dialog text to contrast with. When both fetches get nothing, the line just
    // reads "none".
    if (!screens && dialogs)
      io.out << "  (screens: none)";
    io.out << "\n";
  }
  return machine.Faults().empty() ? 0 : 1;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("strings", "show the recovery strings of a set as the driver fetches them", kUsage,
                       RunStringsCommand,
                       "SET is RecoveryUiStrings, ButtonCaptionStrings or SecureBootPromptStrings (or ui,\n"
                       "buttons, secure-boot). Each line is an identifier and its text as the dialogs fetch\n"
                       "it, marked (screens: none) when the screens' fetch, which has no second try in\n"
                       "English, gets nothing.\n"
                       "\n"
                       "  --lang PLATFORMLANG  the PlatformLang value of the machine (absent by default)\n"
                       "  --drivers DIR        the driver modules of a build (DIR/RecoveryUiProbe.so)\n"
                       "  IDS                  identifiers or ranges, e.g. 3 7-9; all by default\n"
                       "\n"
                       "example: zkemu strings ui --lang ja-JP 3-6\n");

}  // namespace zkemu
