// The recovery agent as the host runs it: the behaviour of \efi\boot\bootx64.efi. When started
// it records what a real agent would rely on (trace kind "agent", source "recovery-agent"): the
// load options it received (their size, the marker and a fingerprint of a request token, never
// the token itself), every file on the volume it was loaded from, and the names of the variables
// it can see; then it returns the chosen status (or resets).
//
//   services:
//     recovery-agent: {status: success, run-ms: 0, reset: cold}
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/core/Digest.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Machine.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zkemu {
namespace {

constexpr const char* kAgentPath = "\\efi\\boot\\bootx64.efi";
constexpr size_t kTokenOptionsSize = 34;
constexpr size_t kMaxListedFiles = 256;

void Note(ImageContext& image, const std::string& summary, std::map<std::string, std::string> fields = {}) {
  image.machine->trace().Record(
      {.kind = TraceKind::Agent, .source = "recovery-agent", .summary = summary, .fields = std::move(fields)});
}

std::string Hex2(uint8_t a, uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X %02X", a, b);
  return text;
}

void NoteLoadOptions(ImageContext& image) {
  const std::vector<uint8_t> options = image.LoadOptionsBytes();
  std::string summary = "load options: " + std::to_string(options.size()) + " bytes";
  std::map<std::string, std::string> fields = {{"what", "load-options"}, {"size", std::to_string(options.size())}};
  if (options.size() >= 2) {
    fields["marker"] = Hex2(options[0], options[1]);
    summary += ", marker " + fields["marker"];
  }
  if (options.size() == kTokenOptionsSize) {
    fields["token"] = Fingerprint(options.data() + 2, options.size() - 2);
    summary += ", request token " + fields["token"];
  }
  Note(image, summary, fields);
}

// Every file below directory, depth first, as "\dir\name (size bytes)".
void ListFiles(EFI_FILE_PROTOCOL* directory, const std::string& prefix, std::vector<std::string>* out) {
  std::vector<uint8_t> buffer(SIZE_OF_EFI_FILE_INFO + 512 * sizeof(CHAR16));
  for (;;) {
    UINTN size = buffer.size();
    if (EFI_ERROR(directory->Read(directory, &size, buffer.data())) || size == 0 || out->size() >= kMaxListedFiles) {
      return;
    }
    const auto* info = reinterpret_cast<const EFI_FILE_INFO*>(buffer.data());
    const std::string name = Ucs2Text(info->FileName);
    if (name == "." || name == "..") {
      continue;
    }
    std::string path = prefix;
    path += "\\";
    path += name;
    if ((info->Attribute & EFI_FILE_DIRECTORY) == 0) {
      out->push_back(path + " (" + std::to_string(info->FileSize) + " bytes)");
      continue;
    }
    EFI_FILE_PROTOCOL* child = nullptr;
    if (!EFI_ERROR(directory->Open(directory, &child, info->FileName, EFI_FILE_MODE_READ, 0))) {
      ListFiles(child, path, out);
      child->Close(child);
    }
  }
}

void NoteVolumeFiles(ImageContext& image) {
  EFI_HANDLE device = image.loadedImage->DeviceHandle;
  auto* fs = device == nullptr ? nullptr
                               : static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
                                     image.machine->FindInterface(device, gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL* root = nullptr;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root))) {
    Note(image, "no file system on the volume it was loaded from", {{"what", "volume"}});
    return;
  }
  std::vector<std::string> files;
  ListFiles(root, "", &files);
  root->Close(root);
  Note(image, std::to_string(files.size()) + " files on its volume",
       {{"what", "volume"}, {"files", std::to_string(files.size())}});
  for (const std::string& f : files) {
    Note(image, "file " + f, {{"what", "file"}, {"file", f}});
  }
}

void NoteVariables(ImageContext& image) {
  EFI_RUNTIME_SERVICES* rt = image.systemTable->RuntimeServices;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  std::vector<std::string> names;
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (EFI_ERROR(status)) {
      break;
    }
    names.push_back(Ucs2Text(name.data()) + " (" + image.machine->GuidName(guid) + ")");
  }
  std::string list;
  for (const std::string& n : names) {
    list += (list.empty() ? "" : ", ") + n;
  }
  Note(image, std::to_string(names.size()) + " variables: " + list,
       {{"what", "variables"}, {"count", std::to_string(names.size())}, {"names", list}});
  // The option it was booted as, as an OS loader finds it.
  uint16_t current = 0;
  UINTN size = sizeof(current);
  if (!EFI_ERROR(rt->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &size, &current)) &&
      size == sizeof(current)) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", current);
    Note(image, std::string("booted as Boot") + text, {{"what", "boot-current"}, {"boot-current", text}});
  }
}

class RecoveryAgentImage : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "run-ms", "reset"}, "recovery-agent");
    status_ = StatusOr(s, "status", EFI_SUCCESS);
    runMs_ = UintOr(s, "run-ms", 0, 24ull * 3600 * 1000);
    if (s && s["reset"]) {
      const std::string kind = ReadString(s["reset"]);
      if (kind != "cold" && kind != "warm") {
        FailAt(s["reset"], "reset is cold or warm");
      }
      reset_ = kind == "cold" ? EfiResetCold : EfiResetWarm;
    }
  }

  ~RecoveryAgentImage() override {
    if (active_ == this) {
      active_ = nullptr;
    }
  }

  void Install(Machine& machine) override {
    active_ = this;
    // The behaviour belongs to the machine for all its boots: registered once, and it runs as
    // the agent service of the boot now running says.
    if (registeredWith_ == &machine) {
      return;
    }
    registeredWith_ = &machine;
    machine.RegisterImageBehaviour({kAgentPath, std::nullopt}, [](ImageContext& image) -> EFI_STATUS {
      return active_ == nullptr ? EFI_UNSUPPORTED : active_->Run(image);
    });
  }

 private:
  EFI_STATUS Run(ImageContext& image) {
    Note(image, "recovery agent started", {{"what", "start"}});
    NoteLoadOptions(image);
    NoteVolumeFiles(image);
    NoteVariables(image);
    if (runMs_ != 0) {
      image.systemTable->BootServices->Stall(runMs_ * 1000);
    }
    if (reset_) {
      image.systemTable->RuntimeServices->ResetSystem(*reset_, status_, 0, nullptr);
    }
    Note(image, "recovery agent returns " + StatusText(status_), {{"what", "exit"}, {"status", StatusText(status_)}});
    return status_;
  }

  static inline RecoveryAgentImage* active_ = nullptr;
  EFI_STATUS status_ = EFI_SUCCESS;
  uint64_t runMs_ = 0;
  std::optional<EFI_RESET_TYPE> reset_;
  Machine* registeredWith_ = nullptr;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("recovery-agent", RecoveryAgentImage);

}  // namespace zkemu
