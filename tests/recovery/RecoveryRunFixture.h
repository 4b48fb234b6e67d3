// Whole recoveries on the emulated machine: the recovery driver booted with the services a
// recovery calls, signed recovery images placed on the sources a scenario names (the local
// "LZ_AED" drive, the embedded recovery device, nginx on loopback), and readers of what came
// out (the agent booted, resets, notifications, the status variables, the screens).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/core/Digest.h"
#include "emulator/core/PeImage.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/storage/DiskBuilder.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "tests/recovery/AcquireFixture.h"
#include "recovery/core/RecoveryVariables.h"
#include "tests/recovery/LoopbackServers.h"
#include "tests/recovery/StartFixture.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery::testing {

// One recovery image as its maker lists it: the agent version and the files, signed with the
// test key unless a test spoils a part of it.
struct RecoveryImage {
  int agentVersion = 3;  // < 0: the manifest declares none
  std::map<std::string, Bytes> files;
  bool badSignature = false;
  std::string corruptFile;  // listed with the digest of other content
  std::string manifestOverride;  // the manifest's exact bytes, when set

  static Bytes Agent(const std::string& tag) {
    return zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, Bytes(tag.begin(), tag.end()));
  }
  static RecoveryImage WithAgent(const std::string& tag, int version = 3) {
    RecoveryImage image;
    image.agentVersion = version;
    image.files["efi/boot/bootx64.efi"] = Agent(tag);
    image.files["os/image.wim"] = TextBytes("operating system of " + tag);
    image.files["origin-" + tag + ".txt"] = TextBytes(tag);
    return image;
  }

  std::string Manifest() const {
    if (!manifestOverride.empty()) {
      return manifestOverride;
    }
    std::string text = agentVersion >= 0 ? "agent_version=" + std::to_string(agentVersion) + "\n" : "\n";
    for (const auto& [path, data] : files) {
      const Bytes listed = path == corruptFile ? TextBytes("other content") : data;
      text += zkemu::Sha256Hex(listed.data(), listed.size()) + " " + path + " " + std::to_string(data.size()) + "\r\n";
    }
    return text;
  }
  // The files of the source root: recovery.mft, recovery.sig and the listed files.
  std::vector<zkemu::FileContent> SourceFiles() const {
    const Bytes manifest = TextBytes(Manifest());
    Bytes signature = TestSigner::Get().Sign(manifest);
    if (badSignature) {
      signature[10] ^= 0x40;
    }
    std::vector<zkemu::FileContent> out = {{"recovery.mft", manifest}, {"recovery.sig", signature}};
    for (const auto& [path, data] : files) {
      out.push_back({path, data});
    }
    return out;
  }
};

class RecoveryRun : public RecoveryCoreTest, protected zktest::VolumeAccess {
 public:
  static constexpr uint8_t kEmbeddedDevice = 0x14;  // the embedded device stand-in's default

  RecoveryRun() {
    plan.drivers = {"RecoveryAgentDxe"};
    SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1, 1, 1, 1});
    SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, 7, TextBytes(std::string("en-US") + '\0'));
    AddService("recovery-notify-handler");
    AddService("recovery-crypto");
    AddService("dialog");
    AddService("confirmation-prompt");
    AddService("display-claim");
    AddService("recovery-agent");
    AddService("pcd", "{tokens: [{token: 554, type: bool, value: true}]}");
    // One wired interface on DHCP, for every network source.
    AddService("network", "{interfaces: [{name: eth0, settings-store: {}}]}");
    Settings("");
  }

  // The settings provider with the test key; extra is more YAML keys (", config-bits: 8").
  void Settings(const std::string& extra, const std::string& url = "http://127.0.0.1:9/none/") {
    AddService("recovery-settings", "{download: {url: '" + url + "', user: 'dl-user', password: 'dl-Secret-7'}, " +
                                        "agent: {url: 'http://agent.example/', user: 'agent', password: 'agent-Pw-3'}, " +
                                        "signing-key-file: '" + KeyFile() + "'" + extra + "}");
  }

  // Forgets every disk added so far (the next ones are numbered from the start again).
  void RemoveDisks() {
    RemoveService("disks");
    nextDevice_ = 0x10;
  }
  // A USB-like disk with one volume: "LZ_AED" makes it the local drive.
  void AddLocalDrive(const RecoveryImage& image, const std::string& label = "LZ_AED") {
    AddVolume("local" + std::to_string(nextDevice_), nextDevice_, label, image.SourceFiles());
    ++nextDevice_;
  }
  // The embedded recovery device: its stand-in service and a disk behind its PCI function.
  // The settings must allow the device (config-bits 0x08).
  void AddEmbeddedDevice(const std::vector<zkemu::FileContent>& files) {
    AddService("embedded-recovery-device");
    AddVolume("embedded", kEmbeddedDevice, "EMBEDDED", files);
  }
  // An OsRecoveryInfoLog of full size for the driver to fill (something else creates it).
  void CreateInfoLog() { SetVariable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid, 7, Bytes(48, 0)); }
  Bytes InfoLog() {
    auto v = Variable(u"OsRecoveryInfoLog", gRecoveryInfoLogVariableGuid);
    return v ? v->data : Bytes{};
  }

  // Every file on the embedded device's volume ("efi/zk/devfw/fw.bin"), read in a boot of the
  // platform alone after the recovery's reset.
  std::vector<std::string> EmbeddedDeviceFiles() {
    const zkemu::BootPlan saved = plan;
    plan.drivers = {zkemu::DriverDirectory() + "/test/ProbeDriver.so"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    std::vector<std::string> out;
    auto& hook = AddService<DuringBoot>("during-boot", std::make_unique<DuringBoot>());
    hook.work = [this, &out] {
      for (EFI_HANDLE h : Handles(gEfiSimpleFileSystemProtocolGuid)) {
        auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(machine.FindInterface(h, gEfiDevicePathProtocolGuid));
        if (path != nullptr && zkemu::DevicePathText(path).find("Pci(0x14,0x0)") != std::string::npos) {
          EFI_FILE_PROTOCOL* root = Root(h);
          ListTree(root, u"", &out);
          root->Close(root);
        }
      }
    };
    Boot();
    RemoveService("during-boot");
    plan = saved;
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same image served by nginx under a directory of its own; the settings' URL points there.
  std::string ServeOverHttp(const RecoveryImage& image, const std::string& extra = "") {
    servers_ = zk::testing::LoopbackServers::Get();
    if (servers_ == nullptr) {
      ADD_FAILURE() << zk::testing::LoopbackServers::Error();
      return "";
    }
    const std::string dir = "run-" + std::to_string(::getpid()) + "-" + std::to_string(++servedImages_) + "/";
    for (const zkemu::FileContent& f : image.SourceFiles()) {
      const std::filesystem::path path = servers_->Root() / dir / f.path;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data.data()),
                                                  static_cast<std::streamsize>(f.data.size()));
    }
    AddDownloadService("ca-file: '" + servers_->CaFile().string() + "', ");
    const std::string url = servers_->HttpUrl(dir);
    Settings(extra, url);
    return url;
  }

  // The download service on the interface's DHCP settings.
  void AddDownloadService(const std::string& extra = "") {
    AddService("recovery-download", "{" + extra + "stall-timeout-ms: 400, options: {addressing-mode: 0}}");
  }

  // A recovery asked for by an application: OsRecoveryNeeded at ready-to-boot.
  void RequestedByApplication() { SetRecoveryVariable(u"OsRecoveryNeeded", {1}); }
  // A request of another firmware driver at ready-to-boot, through RecoveryRequestProtocol.
  void RequestedThroughProtocol(uint32_t type) {
    AddService("recovery-request-caller", "{calls: [{request-recovery: " + std::to_string(type) + "}]}");
  }

  // ---- What came out ----
  bool AgentBooted() { return !AgentNotes("start").empty(); }
  // The files the agent found on its volume ("\\efi\\boot\\bootx64.efi (N bytes)"...).
  std::vector<std::string> AgentFiles() {
    std::vector<std::string> out;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Agent)) {
      auto it = e.fields.find("file");
      if (it != e.fields.end()) {
        out.push_back(it->second);
      }
    }
    return out;
  }
  std::string ResetType(const zkemu::BootOutcome& outcome) {
    return outcome.resetType ? zkemu::ResetTypeName(*outcome.resetType) : "none";
  }
  std::optional<uint32_t> RecoveryStatus() {
    auto v = Variable(u"OsRecoveryStatus", gZkRecoveryVariableGuid);
    if (!v || v->data.size() < 4) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | v->data[3] << 24);
  }
  std::vector<zkemu::TraceEvent> Notified(const std::string& operation) {
    return CallsOf("recovery-notify-handler", operation);
  }
  // Titles of the dialogs shown, in order.
  std::vector<std::string> DialogTitles() {
    std::vector<std::string> out;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Dialog)) {
      auto it = e.fields.find("title");
      if (it != e.fields.end()) {
        out.push_back(it->second);
      }
    }
    return out;
  }
  // Whether the agent's volume held the image of that tag (its origin file).
  bool LandedFrom(const std::string& tag) {
    for (const std::string& f : AgentFiles()) {
      if (f.rfind("\\origin-" + tag + ".txt", 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The data (hex) of each write of a variable, in order.
  std::vector<std::string> Writes(const std::string& name) {
    std::vector<std::string> out;
    for (const zkemu::TraceEvent& e : With(zkemu::TraceKind::Variable, "name", name)) {
      if (e.fields.at("action") == "set") {
        out.push_back(e.fields.at("data"));
      }
    }
    return out;
  }
  bool DialogShown(const std::string& title) {
    for (const std::string& t : DialogTitles()) {
      if (t == title) {
        return true;
      }
    }
    return false;
  }

 protected:
  EFI_BOOT_SERVICES* Services() override { return BS(); }

 private:
  void ListTree(EFI_FILE_PROTOCOL* root, const std::u16string& dir, std::vector<std::string>* out) {
    for (const std::u16string& name : List(root, dir)) {
      const std::u16string path = dir.empty() ? name : dir + u"\\" + name;
      EFI_FILE_PROTOCOL* file = nullptr;
      bool isDirectory = false;
      if (!EFI_ERROR(root->Open(root, &file, path.c_str(), EFI_FILE_MODE_READ, 0))) {
        alignas(8) uint8_t info[1024];
        UINTN size = sizeof info;
        isDirectory = !EFI_ERROR(file->GetInfo(file, &gEfiFileInfoGuid, &size, info)) &&
                      (reinterpret_cast<EFI_FILE_INFO*>(info)->Attribute & EFI_FILE_DIRECTORY) != 0;
        file->Close(file);
      }
      if (isDirectory) {
        ListTree(root, path, out);
      } else {
        std::string text;
        for (char16_t c : path) {
          text += c == u'\\' ? '/' : static_cast<char>(c);
        }
        out->push_back(text);
      }
    }
  }
  static std::string KeyFile() {
    static const std::string path = [] {
      const std::string p = std::filesystem::temp_directory_path() / ("zk-run-key-" + std::to_string(::getpid()) + ".pem");
      std::ofstream(p) << TestSigner::Get().publicPem;
      return p;
    }();
    return path;
  }
  void AddVolume(const std::string& name, uint8_t device, const std::string& label,
                 const std::vector<zkemu::FileContent>& files) {
    auto* disks = FindService<zkemu::DisksService>("disks");
    if (disks == nullptr) {
      disks = static_cast<zkemu::DisksService*>(&AddService("disks"));
    }
    zkemu::DiskLayout disk;
    disk.name = name;
    disk.pciPath = {{device, 0}};
    disk.volumes.push_back({label, 34ull << 20, 0, false, files});
    disks->AddDisk(disk);
  }

  uint8_t nextDevice_ = 0x10;
  int servedImages_ = 0;
  zk::testing::LoopbackServers* servers_ = nullptr;
};

}  // namespace zk::recovery::testing
