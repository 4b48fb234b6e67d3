// The platform settings provider, RecoverySettingsProtocol.
//
// Settings (services: recovery-settings:):
//   download: {url: "https://images.example/os/", user: "u", password: "p"}
//   agent:    {url: ..., user: ..., password: ...}      default: the download settings
//   signing-key-file: keys/recovery.pem                  an RSA-2048 public key (PEM or DER, the
//                                                        modulus is the key) or 256 raw bytes
//   signing-key: "00 11 ..."                             256 bytes, instead of the file
//   trigger-flags: 0x5                                   UINT32 of GetTriggerFlags
//   config-bits: 0x18                                    flag bits of bytes 0 and 1 of GetConfigFlags
//   config-flags: 0x20                                   UINT32 of GetConfigFlags
//   status: {GetDownloadSettings: EFI_DEVICE_ERROR, ...} a failing operation
//   null-strings: [password]                             strings handed back as NULL
//   install-at: start | end-of-dxe
//
// The strings are handed out as pool the caller frees; the trace shows the URL with its
// credentials masked, never the user name or password, and the key only by fingerprint.
#include <cstring>
#include <filesystem>
#include <set>

#include "emulator/core/HostFiles.h"
#include "emulator/core/Machine.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Service.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/SigningKeyFile.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoverySettingsProtocol.h"

namespace zkemu {
namespace {

constexpr const char* kName = "recovery-settings";

// One set of download or agent strings, held as UCS-2 so that PoolString can copy them out
// unconverted. An empty string means the setting was empty or left out.
struct Credentials {
  std::u16string url;
  std::u16string user;
  std::u16string password;
};

// Far more than a PEM or DER public key; a bigger file is not one.
constexpr uint64_t kMaxKeyFileBytes = 1 << 20;

// Resolves the path, reads the file within the size limit and lets SigningKeyFromFile extract the
// key. Either failure is reported at the settings node, so a bad key stops the scenario while it
// is being read and not at the first protocol call.
std::vector<uint8_t> ReadKeyFile(const YAML::Node& node) {
  std::string path = ReadString(node);
  // A relative path is the working directory's, else the source tree's (the samples' keys).
  if (!path.empty() && path[0] != '/' && !std::filesystem::exists(path) &&
      std::filesystem::exists(std::string(ZKEMU_SOURCE_DIR) + "/" + path)) {
    // Reached only for a relative path that is absent from the working directory but present in
    // the source tree. If neither place has it, the path stays as written and the read below
    // reports it that way.
    path = std::string(ZKEMU_SOURCE_DIR) + "/" + path;
  }
  std::string read, error;
  if (!ReadHostFile(path, kMaxKeyFileBytes, &read, &error)) {
    FailAt(node, "the signing key file " + path + ": " + error);
  }
  std::string problem;
  std::optional<std::vector<uint8_t>> key = SigningKeyFromFile(read, &problem);
  if (!key) {
    FailAt(node, path + ": " + problem);
  }
  return *key;
}

// A key that is left out gives an empty string, which the caller of the protocol later receives as
// an allocated empty string. Handing back NULL takes an entry in null-strings.
std::u16string ReadText(const YAML::Node& map, const char* key) {
  if (!map[key]) {
    return {};
  }
  std::optional<std::u16string> text = Utf8ToUcs2(ReadString(map[key]));
  if (!text) {
    FailAt(map[key], std::string(key) + " is not UCS-2 text");
  }
  return *text;
}

Credentials ReadCredentials(const YAML::Node& map, const char* what) {
  CheckKeys(map, {"url", "user", "password"}, what);
  return {ReadText(map, "url"), ReadText(map, "user"), ReadText(map, "password")};
}

// Answers the four operations of the protocol from settings read beforehand. Configure fills the
// members, Install fills the table and schedules its installation, and the static entry points
// then go through active_ to Fill for the two string records or to Flags for the two flag blocks.
class RecoverySettingsService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s,
              {"download", "agent", "signing-key-file", "signing-key", "trigger-flags", "config-bits", "config-flags",
               "status", "null-strings", "install-at"},
              kName);
    // Without settings the members keep their initial values: empty strings, zero flags and a key
    // of 256 zero bytes.
    if (!s || s.IsNull()) {
      return;
    }
    if (s["download"]) {
      download_ = ReadCredentials(s["download"], "download");
    }
    // Has to follow the reading of download, which it copies when agent is left out. The fallback
    // is for the whole block: an agent with only a url gets an empty user and password, not those
    // of download.
    agent_ = s["agent"] ? ReadCredentials(s["agent"], "agent") : download_;
    // The file wins when both settings are given, and signing-key is then not even parsed.
    if (s["signing-key-file"]) {
      key_ = ReadKeyFile(s["signing-key-file"]);
    } else if (s["signing-key"]) {
      key_ = ReadHex(s["signing-key"]);
      if (key_.size() != RECOVERY_SIGNING_KEY_SIZE) {
        FailAt(s["signing-key"], "the signing key must be 256 bytes");
      }
    }
    triggerFlags_ = static_cast<uint32_t>(UintOr(s, "trigger-flags", 0, UINT32_MAX));
    configBits_ = static_cast<uint16_t>(UintOr(s, "config-bits", 0, 0xFFFF));
    configFlags_ = static_cast<uint32_t>(UintOr(s, "config-flags", 0, UINT32_MAX));
    if (const YAML::Node status = s["status"]) {
      CheckKeys(status, {"GetDownloadSettings", "GetAgentSettings", "GetTriggerFlags", "GetConfigFlags"}, "status");
      for (const char* op : {"GetDownloadSettings", "GetAgentSettings", "GetTriggerFlags", "GetConfigFlags"}) {
        if (status[op]) {
          status_[op] = ReadStatus(status[op]);
        }
      }
    }
    if (const YAML::Node list = s["null-strings"]) {
      RequireSequence(list, "null-strings");
      for (const YAML::Node& item : list) {
        const std::string name = ReadString(item);
        // These are the names Fill passes to PoolString, matched by exact text. An entry applies
        // to the download and the agent settings alike.
        if (name != "url" && name != "user" && name != "password") {
          FailAt(item, "null-strings names url, user or password");
        }
        nullStrings_.insert(name);
      }
    }
    installAt_ = ReadInstallTime(s);
  }

  void Install(Machine& machine) override {
    // The protocol functions take no This pointer, so this static is their one way to the
    // settings. The service installed last answers for every table.
    active_ = this;
    machine_ = &machine;
    table_.GetDownloadSettings = GetDownloadSettings;
    table_.GetAgentSettings = GetAgentSettings;
    table_.Reserved2 = nullptr;
    table_.GetTriggerFlags = GetTriggerFlags;
    table_.GetConfigFlags = GetConfigFlags;
    // Kept in a member because RunAt is given its address and may run it after Install has
    // returned. The handle is cleared first so that the protocol goes onto a new handle instead of
    // one left from an earlier run.
    install_ = [this] {
      handle_ = nullptr;
      machine_->InstallProtocol(&handle_, gRecoverySettingsProtocolGuid, &table_);
    };
    RunAt(machine, installAt_, &install_);
  }

 private:
  static EFI_STATUS EFIAPI GetDownloadSettings(RecoverySettings* s) { return active_->Fill("GetDownloadSettings", s); }
  static EFI_STATUS EFIAPI GetAgentSettings(RecoverySettings* s) { return active_->Fill("GetAgentSettings", s); }
  static EFI_STATUS EFIAPI GetTriggerFlags(RecoveryFlagsBlock* b, UINTN n) {
    return active_->Flags("GetTriggerFlags", b, n, 0, active_->triggerFlags_);
  }
  static EFI_STATUS EFIAPI GetConfigFlags(RecoveryFlagsBlock* b, UINTN n) {
    return active_->Flags("GetConfigFlags", b, n, active_->configBits_, active_->configFlags_);
  }

  // Gives the configured answer of an operation, or EFI_SUCCESS when there is none. Callers still
  // test the result with EFI_ERROR, since the settings may also name a success status.
  EFI_STATUS Failure(const char* op) const {
    auto it = status_.find(op);
    return it == status_.end() ? EFI_SUCCESS : it->second;
  }

  // A pool copy the caller frees; false when the pool is exhausted.
  bool PoolString(const char* which, const std::u16string& text, CHAR16** out) {
    *out = nullptr;
    // NULL on purpose counts as success, so the result tells it apart from an exhausted pool,
    // where the output is NULL too.
    if (nullStrings_.count(which) != 0) {
      return true;
    }
    // The extra element is for the terminator: a three-character text takes (3 + 1) * 2 = 8 bytes,
    // and an empty one still takes 2.
    auto* copy = static_cast<CHAR16*>(machine_->AllocateDriverPool((text.size() + 1) * sizeof(CHAR16)));
    if (copy == nullptr) {
      return false;
    }
    std::memcpy(copy, text.data(), text.size() * sizeof(CHAR16));
    copy[text.size()] = 0;
    *out = copy;
    return true;
  }

  // Serves both string operations, which differ only in the credentials picked by op. It checks
  // the caller's record, records the call with masked fields, and only then copies the key and
  // allocates the strings.
  EFI_STATUS Fill(const char* op, RecoverySettings* settings) {
    if (settings == nullptr) {
      RecordCall(*machine_, kName, op, {}, "EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    static const RecoverySettings kZero{};
    // A record that was not zeroed is reported as a fault, but the call is still answered.
    if (std::memcmp(settings, &kZero, sizeof(kZero)) != 0) {
      machine_->Fault(std::string(kName) + "." + op + ": the settings record was not zeroed");
    }
    const EFI_STATUS status = Failure(op);
    const Credentials& c = std::string(op) == "GetDownloadSettings" ? download_ : agent_;
    std::map<std::string, std::string> fields = {{"url", MaskUrl(Ucs2ToUtf8(c.url))},
                                                 {"user", c.user.empty() ? "" : "<redacted>"},
                                                 {"password", c.password.empty() ? "" : "<redacted>"},
                                                 {"key", Fingerprint(key_.data(), key_.size())},
                                                 {"status", StatusText(status)}};
    RecordCall(*machine_, kName, op, fields, StatusText(status));
    if (EFI_ERROR(status)) {
      return status;
    }
    // Reads exactly 256 bytes whatever the size of key_, so each way of setting key_ has to leave
    // it that long.
    std::memcpy(settings->SigningKey, key_.data(), RECOVERY_SIGNING_KEY_SIZE);
    CHAR16* url = nullptr;
    CHAR16* user = nullptr;
    CHAR16* password = nullptr;
    // The first failure ends the chain, and strings not reached stay NULL from their declarations.
    // If user fails, only url is there to take back.
    if (!PoolString("url", c.url, &url) || !PoolString("user", c.user, &user) ||
        !PoolString("password", c.password, &password)) {
      // Nothing half-filled goes back: what was handed out is wiped and taken back.
      EFI_BOOT_SERVICES* bs = machine_->SystemTable()->BootServices;
      for (CHAR16* s : {url, user, password}) {
        if (s != nullptr) {
          // The length is measured up to the terminator PoolString wrote, so this has to come
          // before FreePool, while the text may still be read.
          std::memset(s, 0, std::char_traits<char16_t>::length(reinterpret_cast<char16_t*>(s)) * sizeof(CHAR16));
          bs->FreePool(s);
        }
      }
      return EFI_OUT_OF_RESOURCES;
    }
    settings->Url = url;
    settings->UserName = user;
    settings->Password = password;
    return EFI_SUCCESS;
  }

  // Serves both flag operations; GetTriggerFlags passes 0 for bits, so its two bit bytes are
  // written as zero. The block is compared with zero only when it is present and large enough to
  // be read in full.
  EFI_STATUS Flags(const char* op, RecoveryFlagsBlock* block, UINTN size, uint16_t bits, uint32_t value) {
    static const RecoveryFlagsBlock kZero{};
    if (block != nullptr && size >= sizeof(kZero) && std::memcmp(block, &kZero, sizeof(kZero)) != 0) {
      machine_->Fault(std::string(kName) + "." + op + ": the flags block was not zeroed");
    }
    // A null or short block is answered EFI_INVALID_PARAMETER even when the settings name another
    // status, and the call is recorded either way.
    const EFI_STATUS status =
        block == nullptr || size < sizeof(RecoveryFlagsBlock) ? EFI_INVALID_PARAMETER : Failure(op);
    RecordCall(*machine_, kName, op, {{"size", std::to_string(size)}, {"status", StatusText(status)}},
               StatusText(status));
    if (EFI_ERROR(status)) {
      return status;
    }
    // The low byte goes first: config-bits 0x0118 gives 0x18 in byte 0 and 0x01 in byte 1.
    block->Bits[0] = static_cast<UINT8>(bits);
    block->Bits[1] = static_cast<UINT8>(bits >> 8);
    block->Flags = value;
    return EFI_SUCCESS;
  }

  static inline RecoverySettingsService* active_ = nullptr;
  Machine* machine_ = nullptr;
  // Installed by address, so the service has to live as long as the protocol can be called.
  RecoverySettingsProtocol table_{};
  EFI_HANDLE handle_ = nullptr;
  std::function<void()> install_;
  Credentials download_;
  Credentials agent_;
  // Starts at full size so that Fill can copy a key even when none is configured.
  std::vector<uint8_t> key_ = std::vector<uint8_t>(RECOVERY_SIGNING_KEY_SIZE, 0);
  uint32_t triggerFlags_ = 0;
  uint16_t configBits_ = 0;
  uint32_t configFlags_ = 0;
  std::map<std::string, EFI_STATUS> status_;
  std::set<std::string> nullStrings_;
  InstallTime installAt_ = InstallTime::Start;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("recovery-settings", RecoverySettingsService);

}  // namespace zkemu
