// zkemu recover [IMAGE-DIR] [--source network|local|embedded|all] [--url URL] [--public-key PEM]
//               [--request user|application|boot-failure|runtime-protection] [--out DIR] [--json]
//
// A whole recovery on the emulated machine. The image (a sample made here, a plain directory
// packed and signed with a test key of the run, or a prepared image and the key it trusts) is
// served by a loopback HTTP server of the command's own, or by the server --url names, or put
// on an "LZ_AED" USB stick or on the embedded recovery device. The machine boots with both
// drivers and a request of the chosen type; the screen shows the dialogs and progress as the
// driver draws them; the report names the source used, every file checked on the RAM disk, the
// agent's record, the reset and, on failure, the error. The RAM disk is written under --out.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "emulator/boot/BootRunner.h"
#include "emulator/cli/BootReport.h"
#include "emulator/cli/Command.h"
#include "emulator/cli/LiveScreen.h"
#include "emulator/cli/RecoverReport.h"
#include "emulator/core/SecretRedactor.h"
#include "emulator/core/StatusText.h"
#include "emulator/recover/ImageServer.h"
#include "emulator/recover/PreparedImage.h"
#include "emulator/recover/RecoveryMachine.h"
#include "emulator/recover/RecoveryVolumeCheck.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "emulator/storage/StorageDrivers.h"

namespace zkemu {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage =
    "zkemu recover [IMAGE-DIR] [--source network|local|embedded|all] [--url URL] [--public-key PEM] "
    "[--request user|application|boot-failure|runtime-protection] [--out DIR] [--json]";

// Parse refuses empty option values, so an empty string here means the option was not given. The
// defaults for source and request pass through the same checks as typed values.
struct Options {
  std::string imageDir;
  std::string source = "network";
  std::string url;
  std::string publicKey;
  std::string request = "application";
  std::string out;
  bool json = false;
};

// One line, exit code 2.
int Refuse(CommandIo& io, const std::string& what) {
  io.err << "zkemu recover: " << what << " (zkemu help recover)\n";
  return 2;
}

// Matches whole names only. Parse refuses a name that yields nullopt, which is what lets
// RunRecoverCommand dereference the result without a check.
std::optional<uint32_t> RequestType(const std::string& name) {
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"user", 1}, {"boot-failure", 2}, {"application", 3}, {"runtime-protection", 4}};
  for (const auto& [text, type] : kTypes) {
    if (name == text) {
      return type;
    }
  }
  return std::nullopt;
}

// Same contract as RequestType: after Parse has accepted the source, the result holds a value.
std::optional<ImagePlace> Place(const std::string& name) {
  static const std::pair<const char*, ImagePlace> kPlaces[] = {{"network", ImagePlace::Network},
                                                               {"local", ImagePlace::Local},
                                                               {"embedded", ImagePlace::Embedded},
                                                               {"all", ImagePlace::All}};
  for (const auto& [text, place] : kPlaces) {
    if (name == text) {
      return place;
    }
  }
  return std::nullopt;
}

// The options, or the exit code of a refusal.
std::optional<int> Parse(const std::vector<std::string>& args, Options* o, CommandIo& io) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options that take a value share one path through this pointer. A repeated option overwrites
    // the earlier value, and the next argument is taken as the value even if it starts with a
    // dash.
    std::string* value = a == "--source"       ? &o->source
                         : a == "--url"        ? &o->url
                         : a == "--public-key" ? &o->publicKey
                         : a == "--request"    ? &o->request
                         : a == "--out"        ? &o->out
                                               : nullptr;
    if (value != nullptr) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return Refuse(io, a + " needs a value");
      }
      *value = args[++i];
    } else if (a == "--json") {
      o->json = true;
    } else if (!a.empty() && a[0] == '-') {
      return Refuse(io, "unknown option " + a);
    } else if (o->imageDir.empty() && !a.empty()) {
      o->imageDir = a;
    } else {
      return Refuse(io, "one IMAGE-DIR at a time, not also " + a);
    }
  }
  // The checks that combine options run after the loop, so the order in which options were typed
  // does not matter.
  if (!Place(o->source)) {
    return Refuse(io, "--source is network, local, embedded or all, not " + o->source);
  }
  if (!RequestType(o->request)) {
    return Refuse(io, "--request is user, application, boot-failure or runtime-protection, not " + o->request);
  }
  if (!o->url.empty()) {
    // rfind with position 0 tests for a prefix only. WithoutCredentials relies on this check: it
    // looks for "://" without handling its absence.
    if (o->url.rfind("http://", 0) != 0 && o->url.rfind("https://", 0) != 0 && o->url.rfind("ftp://", 0) != 0) {
      return Refuse(io, "--url takes an http://, https:// or ftp:// URL");
    }
    if (!OffersNetwork(*Place(o->source))) {
      return Refuse(io, "--url is for --source network or all");
    }
    if (o->publicKey.empty()) {
      return Refuse(io, "--url needs --public-key, the key the served image is signed with");
    }
    // With only a URL and a key, Prepare has no files at hand, so there would be nothing to put on
    // the local and embedded disks.
    if (*Place(o->source) == ImagePlace::All && o->imageDir.empty()) {
      return Refuse(io, "--source all with --url needs the IMAGE-DIR the server holds, for the other sources");
    }
  }
  std::error_code ec;
  if (!o->imageDir.empty() && !fs::is_directory(o->imageDir, ec)) {
    return Refuse(io, o->imageDir + " is not a directory");
  }
  // A directory that does not exist yet is accepted, since WorkDirectory creates it.
  if (!o->out.empty() && fs::exists(o->out, ec) && !fs::is_directory(o->out, ec)) {
    return Refuse(io, "--out " + o->out + " is not a directory");
  }
  if (!o->imageDir.empty() && !o->out.empty()) {
    const fs::path image = fs::weakly_canonical(o->imageDir, ec);
    const fs::path out = fs::weakly_canonical(o->out, ec);
    // Compares whole path components. With the image at /a/img, an --out of /a/img/run or /a/img
    // itself uses up every component of the image path and is refused, while /a/img2 differs in
    // its last component and passes. Without this, the run's own files would land in the image
    // directory. An image that lies inside --out is allowed.
    const auto [end, _] = std::mismatch(image.begin(), image.end(), out.begin(), out.end());
    if (end == image.end()) {
      return Refuse(io, "--out " + o->out + " lies inside the image " + o->imageDir);
    }
  }
  // Prepare makes the sample without looking at this key, so accepting the option would silently
  // ignore it.
  if (o->imageDir.empty() && !o->publicKey.empty() && o->url.empty()) {
    return Refuse(io, "--public-key is for a prepared IMAGE-DIR or an image behind --url");
  }
  return std::nullopt;
}

// The image of the run under work; the exit code of a refusal otherwise.
std::optional<int> Prepare(const Options& o, const fs::path& work, PreparedImage* image, CommandIo& io) {
  // Fills image from one of four origins: a server's image known only by its key, a sample, a
  // plain directory packed under work, or a prepared directory. nullopt means success, since the
  // value carried is the exit code of a refusal that has already been printed.
  std::string error;
  if (o.imageDir.empty()) {
    if (!o.url.empty()) {
      // The image lives on the given server; only its key is known here.
      image->origin = "served";
      image->publicKey = o.publicKey;
      return std::nullopt;
    }
    return MakeSampleImage(work, image, &error) ? std::nullopt : std::optional<int>(Refuse(io, error));
  }
  // A directory given together with --url is still classified and loaded. As --url requires
  // --public-key, such a directory has to be a prepared one: the plain case refuses a key.
  switch (ClassifyImageDir(o.imageDir, &error)) {
    case ImageDirKind::Broken:
      return Refuse(io, error);
    case ImageDirKind::Plain:
      if (!o.publicKey.empty()) {
        return Refuse(io, o.imageDir + " is not signed (no recovery.mft and recovery.sig): --public-key is for a "
                                       "prepared image");
      }
      return PackImage(o.imageDir, work, image, &error) ? std::nullopt : std::optional<int>(Refuse(io, error));
    case ImageDirKind::Prepared:
      if (o.publicKey.empty()) {
        return Refuse(io, o.imageDir + " is a prepared image: --public-key names the key the machine trusts");
      }
      return LoadPreparedImage(o.imageDir, o.publicKey, image, &error) ? std::nullopt
                                                                        : std::optional<int>(Refuse(io, error));
  }
  return std::nullopt;
}

// Splits the user information off url into user and password (percent-decoded): the settings
// hold them apart, and the driver composes the URL with them as it does on a real platform.
std::string WithoutCredentials(const std::string& url, std::string* user, std::string* password) {
  const size_t scheme = url.find("://") + 3;
  const size_t hostEnd = url.find('/', scheme);
  const size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at == std::string::npos || at < scheme) {
    return url;
  }
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // An escape needs both hex digits within the text: "%41" becomes A, while a cut-off "%4" or
      // a "%zz" is copied as it stands.
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  const std::string info = url.substr(scheme, at - scheme);
  // The split at the first colon comes before decoding, so an escaped colon stays part of its
  // field: a%3Ab:c gives the user a:b and the password c. Decoding first would split at the wrong
  // colon.
  const size_t colon = info.find(':');
  *user = decode(info.substr(0, colon));
  *password = colon == std::string::npos ? std::string() : decode(info.substr(colon + 1));
  return url.substr(0, scheme) + url.substr(at + 1);
}

// What the observer learns while the machine runs.
struct Watch {
  fs::path ramDiskImage;
  // The text for a run in which no reset event arrives. CaptureRamDisk replaces it when it finds
  // another reason.
  std::string ramDiskProblem = "the boot ended without a reset; the RAM disk was not written";
  bool ramDiskWritten = false;
  std::optional<VolumeCheck> volume;
  std::optional<uint32_t> sourceKind;  // of NotifyFinished
  bool agentStarted = false;
  std::vector<std::string> lastBox;  // the lines of the last box that was not a progress screen
  std::string lastBoxTitle;
};

// At the reset the RAM disk is still there: judged and written out before the boot is discarded.
void CaptureRamDisk(ScenarioMachine& run, Watch* watch) {
  // Runs inside the trace observer, at the reset event. It looks at the first RAM disk only.
  auto* ramDisks = run.Get<RamDiskService>("ram-disk");
  if (ramDisks == nullptr || ramDisks->disks().empty()) {
    watch->ramDiskProblem = "the recovery created no RAM disk";
    return;
  }
  ByteStore& disk = ramDisks->disks().front()->store();
  // Judged before the image is written, so the verdict on the volume is kept even when the host
  // file cannot be written.
  watch->volume = CheckRecoveryVolume(disk);
  try {
    if (EFI_ERROR(WriteSparseImage(disk, watch->ramDiskImage.string()))) {
      watch->ramDiskProblem = "cannot write " + watch->ramDiskImage.string();
    } else {
      watch->ramDiskWritten = true;
    }
  } catch (const std::exception& e) {
    watch->ramDiskProblem = e.what();
  }
}

// An empty path signals failure, with the reason in *error. A directory made under the temp
// directory is not removed by this command, because the report and the disk image the user is
// pointed to are in it.
fs::path WorkDirectory(const Options& o, std::string* error) {
  if (!o.out.empty()) {
    std::error_code ec;
    fs::create_directories(o.out, ec);
    if (ec) {
      *error = "cannot make " + o.out + ": " + ec.message();
      return {};
    }
    return fs::absolute(o.out, ec);
  }
  std::string name = (fs::temp_directory_path() / "zkemu-recover-XXXXXX").string();
  // mkdtemp replaces the X's in name's own buffer, so name is the path of the new directory
  // afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    *error = "cannot make a directory in " + fs::temp_directory_path().string();
    return {};
  }
  return name;
}

// Goes through fixed stages: options, driver modules, work directory, image, its sources,
// scenario, boot, report. Refusals up to the scenario return 2. Once the boot begins the code is 0
// when the report says the agent booted, and 1 otherwise.
int RunRecoverCommand(const std::vector<std::string>& args, CommandIo& io) {
  Options o;
  if (std::optional<int> refused = Parse(args, &o, io)) {
    return *refused;
  }
  const ImagePlace place = *Place(o.source);
  const std::string driverDir = DriverDirectoryNextTo(io.executable);
  std::error_code ec;
  // Checked before the work directory is made, so a missing driver leaves no new directory behind.
  for (const char* driver : {"RecoveryAgentDxe.so", "SetupFormsDxe.so"}) {
    if (driverDir.empty() || !fs::is_regular_file(fs::path(driverDir) / driver, ec)) {
      return Refuse(io, std::string("no driver module ") + driver + " in drivers/ next to zkemu");
    }
  }
  std::string error;
  const fs::path work = WorkDirectory(o, &error);
  if (work.empty()) {
    return Refuse(io, error);
  }
  // What an earlier run left there must not pass for this run's.
  fs::remove(work / "ramdisk.img", ec);
  fs::remove(work / "report.json", ec);
  PreparedImage image;
  if (std::optional<int> refused = Prepare(o, work, &image, io)) {
    return *refused;
  }

  RecoveryMachineOptions machine;
  machine.requestType = *RequestType(o.request);
  machine.place = place;
  machine.publicKey = fs::absolute(image.publicKey, ec);
  // Declared at this level because the server has to outlive the block that starts it: the machine
  // downloads from it during RunAll, and its request count is read for the report after that.
  std::unique_ptr<ImageServer> server;
  std::string user, password;
  if (OffersNetwork(place)) {
    if (o.url.empty()) {
      server = std::make_unique<ImageServer>();
      if (!server->Start(image, &error)) {
        return Refuse(io, error);
      }
      machine.downloadUrl = server->Url();
    } else {
      // The machine gets the URL without user information, and the credentials travel in their own
      // two fields.
      machine.downloadUrl = WithoutCredentials(o.url, &user, &password);
    }
  }
  if (OffersLocal(place)) {
    machine.localDisk = work / "disks" / "lz-aed.img";
    if (!WriteSourceDisk(image, kLocalVolumeLabel, machine.localDisk, &error)) {
      return Refuse(io, error);
    }
  }
  if (OffersEmbedded(place)) {
    machine.embeddedDisk = work / "disks" / "embedded.img";
    if (!WriteSourceDisk(image, kEmbeddedVolumeLabel, machine.embeddedDisk, &error)) {
      return Refuse(io, error);
    }
  }
  machine.downloadUser = user;
  machine.downloadPassword = password;
  ScenarioBuilder builder = RecoveryMachineScenario(machine);
  std::unique_ptr<ScenarioMachine> run;
  try {
    run = std::make_unique<ScenarioMachine>(builder.Build());
  } catch (const ScenarioError& e) {
    return Refuse(io, e.what());
  }
  // Done before the boot, so the secrets are registered by the time the screen starts printing.
  // The credentials are taken from o.url, because machine.downloadUrl no longer contains them.
  if (io.secrets != nullptr) {
    AddScenarioSecrets(run->scenario(), *io.secrets);
    io.secrets->AddUrlCredentials(o.url);
  }
  // The scenario without its secrets, to boot again with zkemu boot while the server still runs.
  if (user.empty()) {
    builder.WriteFile((work / "scenario.yaml").string());
  }

  Watch watch;
  watch.ramDiskImage = work / "ramdisk.img";
  // With --json the screen moves to stderr so that stdout carries nothing but the report. The
  // terminal test below has to ask about the same stream.
  std::ostream& shown = o.json ? io.err : io.out;
  // The screen is redrawn in place only on a terminal; a log gets each bar's last state.
  const bool terminal = ::isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) == 1;
  LiveScreen screen(shown, true, terminal);
  // Called for trace events while RunAll is working. It feeds the screen and gathers in watch the
  // facts that the report needs afterwards. It holds references to screen, watch and run.
  run->machine().trace().SetObserver([&](const TraceEvent& e) {
    screen.Show(e);
    if (e.kind == TraceKind::Reset) {
      CaptureRamDisk(*run, &watch);
    } else if (e.kind == TraceKind::Agent && e.fields.count("what") != 0 && e.fields.at("what") == "start") {
      watch.agentStarted = true;
    } else if (e.kind == TraceKind::Call && e.source == "recovery-notify-handler" &&
               e.summary.rfind("NotifyFinished", 0) == 0 && e.fields.count("source-kind") != 0) {
      // A later NotifyFinished overwrites an earlier one, so the last source reported stands.
      watch.sourceKind = static_cast<uint32_t>(std::stoul(e.fields.at("source-kind")));
    } else if (e.kind == TraceKind::Dialog && e.fields.count("operation") != 0 &&
               e.fields.at("operation") != "ShowProgress") {
      // Each box replaces the one before, so after the run the last one remains, which on a
      // failure may be the one that explains it. Progress screens are left out, or they would push
      // that box aside.
      watch.lastBoxTitle = e.fields.count("title") != 0 ? e.fields.at("title") : "";
      watch.lastBox.clear();
      std::stringstream lines(e.fields.count("lines") != 0 ? e.fields.at("lines") : "");
      for (std::string line; std::getline(lines, line);) {
        watch.lastBox.push_back(line);
      }
    }
  });
  BootPlan plan;
  plan.drivers = {driverDir + "/RecoveryAgentDxe.so", driverDir + "/SetupFormsDxe.so"};
  try {
    run->RunAll(plan);
  } catch (const std::exception& e) {
    // The observer must go on both ways out. run is declared before watch and screen and so is
    // destroyed after them; an observer still set could then be called with references to objects
    // that are gone.
    run->machine().trace().SetObserver(nullptr);
    screen.Finish();
    io.err << "zkemu recover: the emulator failed: " << e.what() << "\n";
    return 1;
  }
  run->machine().trace().SetObserver(nullptr);
  screen.Finish();

  RecoverFacts facts;
  facts.request = o.request;
  facts.offered = o.source;
  facts.image = &image;
  // The command's own server has its address in machine.downloadUrl. For --url the address as
  // typed is used, with its credentials masked.
  facts.downloadUrl = OffersNetwork(place) ? MaskUrlCredentials(o.url.empty() ? machine.downloadUrl : o.url) : "";
  facts.ownServer = server != nullptr;
  facts.serverRequests = server ? server->Requests() : 0;
  facts.work = work;
  // An empty path tells the report that no image was written. ramDiskProblem keeps its initial
  // text after a successful write, so it means something only when this path is empty.
  facts.ramDiskImage = watch.ramDiskWritten ? watch.ramDiskImage : fs::path();
  facts.ramDiskProblem = watch.ramDiskProblem;
  // Points into watch, as facts.image points to the local image, so facts must not outlive this
  // function.
  facts.volume = watch.volume ? &*watch.volume : nullptr;
  facts.sourceKind = watch.sourceKind;
  facts.agentStarted = watch.agentStarted;
  facts.lastBoxTitle = watch.lastBoxTitle;
  facts.lastBox = watch.lastBox;
  // Follows the condition under which the scenario file was written above; the two have to change
  // together.
  facts.scenarioFile = user.empty() ? work / "scenario.yaml" : fs::path();
  const nlohmann::json report = BuildRecoverReport(*run, facts);
  {
    // The saved file, the output and the exit code come from the same JSON object, so they cannot
    // disagree.
    std::ofstream saved(work / "report.json");
    saved << report.dump(2) << "\n";
  }
  if (o.json) {
    io.out << report.dump(2) << "\n";
  } else {
    io.out << "\n" << RenderRecoverReport(report);
  }
  // The exit code hangs on this exact wording. If the report's result text for a booted agent
  // changes, this comparison has to change with it, or successful runs would return 1.
  const std::string result = report["result"].get<std::string>();
  return result == "agent booted" ? 0 : 1;
}

}  // namespace

ZKEMU_REGISTER_COMMAND(
    "recover", "run a whole recovery from a served, local or embedded image (the main job)", kUsage,
    RunRecoverCommand,
    "Boots the emulated machine with both drivers and a recovery request, offers it a recovery\n"
    "image, shows the dialogs and the progress as the driver draws them, and reports the source\n"
    "used, every file checked on the RAM disk, the agent's record and the reset.\n"
    "\n"
    "  IMAGE-DIR          a plain directory (packed and signed here with a test key, as zkemu\n"
    "                     image create does; the directory is not changed), or a prepared image\n"
    "                     (recovery.mft and recovery.sig present) with --public-key. It must hold\n"
    "                     efi/boot/bootx64.efi, the agent. Without it: a small signed sample.\n"
    "  --source S         where the image is: network (default; served over HTTP on a loopback\n"
    "                     port by zkemu itself), local (an \"LZ_AED\" USB stick), embedded (the\n"
    "                     embedded recovery device) or all three\n"
    "  --url URL          the image's directory on a real server (http, https, ftp) instead of\n"
    "                     zkemu's own; needs --public-key\n"
    "  --public-key PEM   the RSA-2048 public key the machine trusts (signing-key-file)\n"
    "  --request R        application (default: OsRecoveryNeeded), user, boot-failure or\n"
    "                     runtime-protection (RecoveryRequestProtocol at ready-to-boot); the\n"
    "                     prompts are answered for the chosen source\n"
    "  --out DIR          where the run's files go (default: a new directory under the temp\n"
    "                     directory): ramdisk.img (the 1 GiB RAM disk, sparse; sgdisk -v, mdir\n"
    "                     -i ramdisk.img@@17920 ::), report.json, scenario.yaml, keys/, disks/\n"
    "  --json             the report as JSON on stdout, the screen on stderr\n"
    "\n"
    "exit codes: 0 the agent was booted, 1 the recovery ended in an error (the report names the\n"
    "error value and its text) or the emulator found a fault, 2 bad input (one line)\n");

}  // namespace zkemu
