#include "emulator/recover/RecoveryMachine.h"

#include "emulator/core/HostFiles.h"
#include "emulator/storage/DiskBuilder.h"

namespace zkemu {
namespace fs = std::filesystem;
namespace {

// The embedded recovery device's controller; the stick's USB controller sits elsewhere.
constexpr unsigned kEmbeddedDevice = 0x1D;
constexpr unsigned kUsbController = 0x14;
// Recovery settings: embedded recovery allowed (bit 3); retries without a delay, three failures
// allowed in the boot, so that a broken source ends the recovery quickly.
constexpr unsigned kConfigBits = 0x08 | (0 << 8) | (3 << 12);

YAML::Node Map() { return YAML::Node(YAML::NodeType::Map); }

YAML::Node Answer(const std::string& caption) {
  YAML::Node answer = Map();
  answer["caption"] = caption;
  return answer;
}

YAML::Node PciNodeYaml(unsigned device) {
  YAML::Node node = Map();
  node["device"] = device;
  node["function"] = 0;
  return node;
}

}  // namespace

bool OffersNetwork(ImagePlace place) { return place == ImagePlace::Network || place == ImagePlace::All; }
bool OffersLocal(ImagePlace place) { return place == ImagePlace::Local || place == ImagePlace::All; }
bool OffersEmbedded(ImagePlace place) { return place == ImagePlace::Embedded || place == ImagePlace::All; }

bool WriteSourceDisk(const PreparedImage& image, const std::string& label, const fs::path& path, std::string* error) {
  VolumeLayout volume;
  volume.label = label;
  // Room for the files, their clusters' slack and the file system itself.
  volume.sizeBytes = std::max<uint64_t>(64ull << 20, (image.Bytes() + image.Bytes() / 8 + (32ull << 20)) >> 20 << 20);
  std::string bytes;
  for (const ImageFile& f : image.files) {
    if (!ReadHostFile(f.host.string(), UINT32_MAX, &bytes, error)) {
      *error = f.host.string() + ": " + *error;
      return false;
    }
    volume.files.push_back({f.path, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  DiskLayout layout;
  layout.name = label;
  layout.volumes.push_back(std::move(volume));
  try {
    std::shared_ptr<ByteStore> disk = BuildDisk(layout);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (EFI_ERROR(WriteSparseImage(*disk, path.string()))) {
      *error = "cannot write " + path.string();
      return false;
    }
  } catch (const std::exception& e) {
    *error = path.string() + ": " + e.what();
    return false;
  }
  return true;
}

ScenarioBuilder RecoveryMachineScenario(const RecoveryMachineOptions& o) {
  static const char* const kRequestNames[] = {"", "user", "boot-failure", "application", "runtime-protection"};
  const bool network = OffersNetwork(o.place);
  ScenarioBuilder b;
  b.Name(std::string("zkemu recover: ") + kRequestNames[o.requestType] + " request")
      .Boots(1)
      .StartTime("2026-03-02 09:20:00")
      .Seed(1);
  // Enabled, network recovery (only where the image is on the network), recovery after a boot
  // failure with its prompt.
  b.Variable("ZkCpr", "vendor", {"NV", "BS", "RT"}, DataHex({1, static_cast<uint8_t>(network ? 1 : 0), 1, 1}));
  b.Variable("PlatformLang", "global", {"NV", "BS", "RT"}, DataAscii("en-US"));
  if (o.requestType == 3) {
    b.Variable("OsRecoveryNeeded", "recovery", {"NV", "BS", "RT"}, DataInt(1, 1));
  } else {
    YAML::Node call = Map();
    call["request-recovery"] = o.requestType;
    YAML::Node caller = Map();
    caller["at"] = "ready-to-boot";
    caller["calls"].push_back(call);
    b.Service("recovery-request-caller", caller);
  }
  YAML::Node token = Map();
  token["token"] = 554;
  token["type"] = "bool";
  token["value"] = false;
  YAML::Node pcd = Map();
  pcd["tokens"].push_back(token);
  b.Set("pcd", pcd);

  YAML::Node notify = Map();
  notify["seed"] = 1;
  b.Service("recovery-notify-handler", notify).Service("token-service-ready");

  YAML::Node download = Map();
  // Without the network the URL is never used; the settings still hold one, as a platform's do.
  download["url"] = network ? o.downloadUrl : "http://127.0.0.1/";
  if (!o.downloadUser.empty()) {
    download["user"] = o.downloadUser;
    download["password"] = o.downloadPassword;
  }
  YAML::Node settings = Map();
  settings["download"] = download;
  settings["signing-key-file"] = o.publicKey.string();
  settings["config-bits"] = kConfigBits;
  b.Service("recovery-settings", settings).Service("recovery-crypto");
  if (network) {
    // One wired interface with a DHCP server on its link; the image's server is reached on the
    // host's loopback whatever the emulated addresses are.
    YAML::Node dhcp = Map();
    dhcp["address"] = "10.0.2.15";
    dhcp["mask"] = "255.255.255.0";
    dhcp["gateway"].push_back("10.0.2.2");
    dhcp["dns"].push_back("10.0.2.3");
    YAML::Node store = Map();  // the interface's own settings, whose DNS servers DHCP keeps
    store["address"] = "10.0.2.15";
    store["mask"] = "255.255.255.0";
    store["gateway"] = "10.0.2.2";
    store["dns"].push_back("10.0.2.3");
    YAML::Node wired = Map();
    wired["name"] = "eth0";
    wired["mac"] = "52:54:00:12:34:56";
    wired["dhcp"] = dhcp;
    wired["settings-store"] = store;
    YAML::Node interfaces = Map();
    interfaces["interfaces"].push_back(wired);
    YAML::Node options = Map();
    options["addressing-mode"] = 0;
    YAML::Node download = Map();
    download["options"] = options;
    b.Service("network", interfaces).Service("network-start").Service("recovery-download", download);
  }

  // The user's answers: the source-selection prompt (user and runtime-protection requests) takes
  // the place of the image, the code prompt gets the code it shows, every other box its
  // preselected button.
  YAML::Node dialog = Map();
  if (o.requestType == 1 || o.requestType == 4) {
    dialog["answers"].push_back(Answer(network ? "Restore from network" : "Restore from local drive"));
  }
  dialog["when-empty"] = "default";
  YAML::Node prompt = Map();
  prompt["answers"].push_back("code");
  prompt["when-empty"] = "escape";
  b.Service("dialog", dialog).Service("confirmation-prompt", prompt).Service("display-claim");
  b.Service("recovery-agent");

  if (OffersLocal(o.place)) {
    YAML::Node controller = Map();
    controller["device"] = kUsbController;
    controller["function"] = 0;
    YAML::Node stick = Map();
    stick["controller"] = 0;
    stick["port"] = 1;
    stick["vendor"] = 0x0781;
    stick["product"] = 0x5567;
    YAML::Node interface = Map();
    interface["number"] = 0;
    for (unsigned v : {8u, 6u, 0x50u}) {
      interface["class"].push_back(v);
    }
    stick["interface"] = interface;
    stick["serial"] = "ZKEMU0001";
    YAML::Node disk = Map();
    disk["name"] = "lz-aed";
    disk["image"] = o.localDisk.string();
    stick["disk"] = disk;
    YAML::Node usb = Map();
    usb["controllers"].push_back(controller);
    usb["devices"].push_back(stick);
    b.Service("usb", usb);
  }
  if (OffersEmbedded(o.place)) {
    YAML::Node device = Map();
    device["device"] = kEmbeddedDevice;
    device["function"] = 0;
    b.Service("embedded-recovery-device", device);
    YAML::Node disk = Map();
    disk["name"] = "embedded";
    disk["pci"].push_back(PciNodeYaml(kEmbeddedDevice));
    disk["image"] = o.embeddedDisk.string();
    YAML::Node disks(YAML::NodeType::Sequence);
    disks.push_back(disk);
    b.Set("disks", disks);
  }
  b.ExpectNoFaults();
  return b;
}

}  // namespace zkemu
