// The firmware's download service, RecoveryDownloadProtocol, on libcurl: http, https and ftp,
// the whole resource into one pool buffer the caller frees, progress while data arrives, and
// the numbered options the driver sets and reads.
//
// Settings (services: recovery-download:):
//   ca-file: certs/test-ca.pem         PEM certificates trusted for https (a test's own CA)
//   connect-timeout-ms: 10000
//   stall-timeout-ms: 30000            no data for this long ends a download as a timeout
//   options: {addressing-mode: 1, static-address: "192.168.1.10", static-mask: ..., static-gateway: ...,
//             dns-servers: "10.0.0.1,10.0.0.2", keep-dns: 0, expected-size: 0}
//                                      values the options hold at the start of every boot
//   byte-option-width: 8               GetOption writes one-byte options (19, 23) as 8-byte values,
//                                      as a service that keeps every number as UINT64 does
//                                      (default 1: one byte)
//   empty-body-buffer: true            an empty body comes back in a pool buffer of its own (as
//                                      some firmware services hand it) instead of as NULL
//   install-at: start | end-of-dxe
//
// A URL may carry a user name and password; libcurl takes them from it, and the trace shows the
// URL only with them masked.
#include <cstring>
#include <map>
#include <optional>
#include <variant>

#include "emulator/core/Machine.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Service.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Settings.h"
#include "emulator/download/CurlTransfer.h"
#include "emulator/dialog/DisplayServices.h"
#include "emulator/download/DownloadStatus.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"

namespace zkemu {
namespace {

constexpr const char* kName = "recovery-download";
constexpr uint64_t kSignature = 0x44574E4C4F414431ull;  // "1DAOLNWD"

// Decides both how a value is kept (Uint64 and Uint8 as a number, Text as a string) and how many
// bytes SetOption and GetOption touch in the caller's memory.
enum class OptionType { Uint64, Uint8, Text };
struct OptionInfo {
  UINTN number;
  const char* name;
  OptionType type;
};
// Links the protocol's option numbers to the names used in settings and in the trace. An option
// missing here is refused by Configure, SetOption and GetOption alike.
constexpr OptionInfo kOptions[] = {
    {DOWNLOAD_OPTION_EXPECTED_SIZE, "expected-size", OptionType::Uint64},
    {DOWNLOAD_OPTION_DNS_SERVERS, "dns-servers", OptionType::Text},
    {DOWNLOAD_OPTION_KEEP_DNS, "keep-dns", OptionType::Uint8},
    {DOWNLOAD_OPTION_STATIC_ADDRESS, "static-address", OptionType::Text},
    {DOWNLOAD_OPTION_STATIC_MASK, "static-mask", OptionType::Text},
    {DOWNLOAD_OPTION_STATIC_GATEWAY, "static-gateway", OptionType::Text},
    {DOWNLOAD_OPTION_ADDRESSING_MODE, "addressing-mode", OptionType::Uint8},
};
const OptionInfo* FindOption(UINTN number) {
  for (const OptionInfo& o : kOptions) {
    if (o.number == number) {
      return &o;
    }
  }
  return nullptr;
}

using OptionValue = std::variant<uint64_t, std::string>;

// The body in one pool buffer: exactly the declared size when the server gives it, otherwise
// grown by doubling.
class PoolBody : public BodySink {
 public:
  // Pool comes from the machine, so the machine must outlive the body. Until Release gives the
  // buffer away the body owns it, and the destructor frees a partial download when the transfer
  // fails.
  explicit PoolBody(Machine& machine) : machine_(machine) {}
  ~PoolBody() override { Free(); }
  bool Reserve(uint64_t size) override { return Grow(size); }
  bool Append(const uint8_t* data, size_t size) override {
    // Doubling keeps the number of copies low when no size was declared. Pieces of 1000, 500 and
    // 600 bytes give capacities of 1000, then max(1500, 2000) = 2000, then max(2100, 4000) = 4000.
    if (size_ + size > capacity_ && !Grow(std::max<uint64_t>(size_ + size, capacity_ * 2))) {
      return false;
    }
    std::memcpy(buffer_ + size_, data, size);
    size_ += size;
    return true;
  }
  uint64_t Size() const override { return size_; }
  // Hands the buffer to the caller (NULL for an empty body).
  void* Release() {
    if (size_ == 0) {
      Free();
      return nullptr;
    }
    // Clears buffer_ so the destructor does not free what the caller now owns. size_ and capacity_
    // keep their old values, so the body must take no more data after this.
    return std::exchange(buffer_, nullptr);
  }

 private:
  // Makes room for at least the given capacity and keeps the stored bytes. On failure the old
  // buffer and its content stay as they were.
  bool Grow(uint64_t capacity) {
    if (capacity <= capacity_) {
      return true;
    }
    auto* bigger = static_cast<uint8_t*>(machine_.AllocateDriverPool(capacity));
    if (bigger == nullptr) {
      return false;
    }
    if (size_ != 0) {
      std::memcpy(bigger, buffer_, size_);
    }
    // The old buffer may go only after its bytes are copied and the new one is known to exist.
    Free();
    buffer_ = bigger;
    capacity_ = capacity;
    return true;
  }
  void Free() {
    if (buffer_ != nullptr) {
      machine_.SystemTable()->BootServices->FreePool(buffer_);
      buffer_ = nullptr;
    }
  }
  Machine& machine_;
  uint8_t* buffer_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
};

// Configure fills the lasting settings, Install puts the protocol in place for a boot, and the
// static entry points find the object again and pass on to the Do methods, which do the work and
// record each call.
class DownloadService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"ca-file", "connect-timeout-ms", "stall-timeout-ms", "options", "empty-body-buffer", "byte-option-width",
               "install-at"},
              kName);
    if (!s || s.IsNull()) {
      return;
    }
    if (s["ca-file"]) {
      settings_.caFile = ReadString(s["ca-file"]);
    }
    // The limit of 3600000 ms, one hour, keeps the cast in range even where long has 32 bits.
    settings_.connectTimeoutMs = static_cast<long>(UintOr(s, "connect-timeout-ms", 10000, 3600000));
    settings_.stallTimeoutMs = static_cast<long>(UintOr(s, "stall-timeout-ms", 30000, 3600000));
    if (const YAML::Node options = s["options"]) {
      if (!options.IsMap()) {
        FailAt(options, "options is a map of option names to values");
      }
      for (const auto& item : options) {
        const std::string name = ReadString(item.first);
        const OptionInfo* info = nullptr;
        for (const OptionInfo& o : kOptions) {
          info = name == o.name ? &o : info;
        }
        if (info == nullptr) {
          FailAt(item.first, "unknown option " + name);
        }
        if (info->type == OptionType::Text) {
          initial_[info->number] = ReadString(item.second);
        } else {
          // The stored alternative must match the option's type, since the readers use std::get,
          // which throws on the wrong one. DoSetOption keeps the same rule.
          initial_[info->number] = ReadUint(item.second, info->type == OptionType::Uint8 ? 0xFF : UINT64_MAX);
        }
      }
    }
    emptyBodyBuffer_ = BoolOr(s, "empty-body-buffer", false);
    byteOptionWidth_ = UintOr(s, "byte-option-width", 1, 8);
    // The range check above still lets 0 and 2 to 7 through, so they are refused here.
    if (byteOptionWidth_ != 1 && byteOptionWidth_ != 8) {
      FailAt(s["byte-option-width"], "byte-option-width is 1 or 8");
    }
    installAt_ = ReadInstallTime(s);
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    // GetStatusText has no self argument, so its entry point can find the service only through
    // this pointer.
    active_ = this;
    // Options set during an earlier boot are dropped and the configured values return.
    options_ = initial_;
    block_.signature = kSignature;
    block_.owner = this;
    block_.table = {};
    block_.table.GetStatusText = GetStatusText;
    block_.table.Download = Download;
    block_.table.SetOption = SetOption;
    block_.table.GetOption = GetOption;
    install_ = [this] {
      // A null handle asks for a new one; a handle left from an earlier boot must not be used
      // again.
      handle_ = nullptr;
      machine_->InstallProtocol(&handle_, gRecoveryDownloadProtocolGuid, &block_.table);
    };
    // RunAt gets the address of install_, so the function is kept in a member rather than in a
    // local that would be gone if it runs later.
    RunAt(machine, installAt_, &install_);
  }

 private:
  // Gets from the protocol table back to the service through the block that holds signature, owner
  // and table together. The entry points turn a null result into EFI_INVALID_PARAMETER.
  static DownloadService* From(RecoveryDownloadProtocol* table) {
    return table == nullptr ? nullptr : ServiceFrom<DownloadService>(table, kSignature);
  }

  static EFI_STATUS EFIAPI GetStatusText(EFI_STATUS status, CHAR16** text) { return active_->DoStatusText(status, text); }
  static EFI_STATUS EFIAPI Download(RecoveryDownloadProtocol* self, const CHAR8* url, VOID** buffer, UINT64* size,
                                    ProgressCallback progress) {
    DownloadService* s = From(self);
    return s == nullptr ? EFI_INVALID_PARAMETER : s->DoDownload(url, buffer, size, progress);
  }
  static EFI_STATUS EFIAPI SetOption(RecoveryDownloadProtocol* self, UINTN option, const VOID* data) {
    DownloadService* s = From(self);
    return s == nullptr ? EFI_INVALID_PARAMETER : s->DoSetOption(option, data);
  }
  static EFI_STATUS EFIAPI GetOption(RecoveryDownloadProtocol* self, UINTN option, VOID* value) {
    DownloadService* s = From(self);
    return s == nullptr ? EFI_INVALID_PARAMETER : s->DoGetOption(option, value);
  }

  // Hands out the text as a fresh UTF-16 pool buffer. For a status outside the download range, or
  // when the pool is exhausted, *text is set to NULL so the caller has no stale pointer.
  EFI_STATUS DoStatusText(EFI_STATUS status, CHAR16** text) {
    EFI_STATUS result = EFI_SUCCESS;
    if (text == nullptr) {
      result = EFI_INVALID_PARAMETER;
    } else if (!ZK_IS_DOWNLOAD_STATUS(status)) {
      *text = nullptr;
      result = EFI_UNSUPPORTED;
    } else {
      // The transfer statuses are this service's; the network configuration's texts are shared
      // with the status-text stand-in.
      const char* own = TransferStatusText(status);
      // Widening char by char is right only because the texts of TransferStatusText are plain
      // ASCII.
      const std::u16string known = own != nullptr ? std::u16string(own, own + std::strlen(own)) : DownloadStatusText(status);
      // The extra character is the terminator: a text of 32 characters takes 33 * 2 = 66 bytes.
      auto* out = static_cast<CHAR16*>(machine_->AllocateDriverPool((known.size() + 1) * sizeof(CHAR16)));
      if (out == nullptr) {
        result = EFI_OUT_OF_RESOURCES;
        *text = nullptr;
      } else {
        std::memcpy(out, known.c_str(), (known.size() + 1) * sizeof(CHAR16));
        *text = out;
      }
    }
    RecordCall(*machine_, kName, "GetStatusText", {{"for", StatusText(status)}, {"status", StatusText(result)}},
               StatusText(result));
    return result;
  }

  // Checks the arguments, runs the transfer into a local PoolBody and hands the buffer over only
  // on success. On a failed transfer *buffer is NULL and *size is left untouched.
  EFI_STATUS DoDownload(const CHAR8* url, VOID** buffer, UINT64* size, ProgressCallback progress) {
    if (machine_->CurrentTpl() > TPL_APPLICATION) {
      // The network drivers run from timer events, which a caller above TPL_APPLICATION holds off.
      machine_->Fault(std::string(kName) + ".Download called at TPL " + std::to_string(machine_->CurrentTpl()));
    }
    if (url == nullptr || buffer == nullptr || size == nullptr) {
      RecordCall(*machine_, kName, "Download", {{"status", "EFI_INVALID_PARAMETER"}}, "EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    const std::string text(reinterpret_cast<const char*>(url));
    // Works on a copy, so an expected size set for this call does not stay in the configured
    // settings. Of the options, expected-size alone influences a transfer; the others are stored
    // and read back.
    TransferSettings settings = settings_;
    if (auto it = options_.find(DOWNLOAD_OPTION_EXPECTED_SIZE); it != options_.end()) {
      settings.expectedSize = std::get<uint64_t>(it->second);
    }
    *buffer = nullptr;
    PoolBody body(*machine_);
    uint64_t lastTotal = 0;
    // The lambda is passed even when the caller gave no callback, because Transfer calls its
    // progress function without checking it, and lastTotal is needed below.
    const TransferResult result = Transfer(text, settings, body, [&](uint64_t total, uint64_t done) {
      lastTotal = total;
      if (progress != nullptr) {
        progress(total, done);
      }
    });
    std::map<std::string, std::string> fields = {{"url", MaskUrl(text)},
                                                 {"expected-size", std::to_string(settings.expectedSize)},
                                                 {"status", StatusText(result.status)}};
    if (!result.detail.empty()) {
      // The transfer's own message is masked like the URL, in case it repeats part of it.
      fields["detail"] = MaskUrl(result.detail);
    }
    if (result.status == EFI_SUCCESS) {
      fields["size"] = std::to_string(body.Size());
      *size = body.Size();
      // The last report marks the end of the file.
      if (progress != nullptr && (lastTotal != body.Size() || body.Size() == 0)) {
        // Skipped when the last piece already reported total equal to done. With no known size a
        // 300-byte body gets an extra (300, 300); with 500 expected, (500, 300) is followed by
        // (300, 300); an empty body gets (0, 0).
        progress(body.Size(), body.Size());
      }
      *buffer = body.Release();
      // Release gives NULL for an empty body, so a one-byte buffer is allocated to have something
      // to point at; *size stays 0.
      if (*buffer == nullptr && emptyBodyBuffer_) {
        *buffer = machine_->AllocateDriverPool(1);
      }
    }
    RecordCall(*machine_, kName, "Download", fields, StatusText(result.status));
    return result.status;
  }

  // What data points to depends on the option: one byte, eight bytes or a NUL-terminated string.
  // The value is copied, so the caller may reuse its memory afterwards. Nothing is stored when the
  // status is an error.
  EFI_STATUS DoSetOption(UINTN option, const VOID* data) {
    const OptionInfo* info = FindOption(option);
    EFI_STATUS status = EFI_SUCCESS;
    std::string shown;
    if (info == nullptr) {
      status = EFI_UNSUPPORTED;
    } else if (data == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (info->type == OptionType::Text) {
      std::string value(static_cast<const char*>(data));
      shown = value;
      options_[option] = std::move(value);
    } else {
      uint64_t value = 0;
      if (info->type == OptionType::Uint8) {
        value = *static_cast<const UINT8*>(data);
      } else {
        // Copied bytewise, so data needs no 8-byte alignment.
        std::memcpy(&value, data, sizeof(value));
      }
      shown = std::to_string(value);
      options_[option] = value;
    }
    RecordCall(*machine_, kName, "SetOption",
               {{"option", info != nullptr ? info->name : std::to_string(option)},
                {"value", shown},
                {"status", StatusText(status)}},
               StatusText(status));
    return status;
  }

  // The caller's value must have room for what the option writes: a pointer for text, otherwise
  // one or eight bytes.
  EFI_STATUS DoGetOption(UINTN option, VOID* value) {
    const OptionInfo* info = FindOption(option);
    EFI_STATUS status = EFI_SUCCESS;
    std::string shown;
    auto it = options_.find(option);
    if (info == nullptr) {
      status = EFI_UNSUPPORTED;
    } else if (value == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (it == options_.end()) {
      // The option is known, but neither the settings nor SetOption gave it a value in this boot.
      status = EFI_NOT_FOUND;
    } else if (info->type == OptionType::Text) {
      const std::string& text = std::get<std::string>(it->second);
      // The caller gets its own pool copy with the terminator, so a later SetOption cannot change
      // or free it.
      auto* copy = static_cast<char*>(machine_->AllocateDriverPool(text.size() + 1));
      if (copy == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *static_cast<CHAR8**>(value) = reinterpret_cast<CHAR8*>(copy);
        shown = text;
      }
    } else {
      const uint64_t number = std::get<uint64_t>(it->second);
      if (info->type == OptionType::Uint8 && byteOptionWidth_ == 1) {
        *static_cast<UINT8*>(value) = static_cast<UINT8>(number);
      } else {
        // Reached for 64-bit options and, with byte-option-width 8, for one-byte ones too. A
        // keep-dns of 1 then overwrites eight bytes at value, not just the first.
        std::memcpy(value, &number, sizeof(number));
      }
      shown = std::to_string(number);
    }
    RecordCall(*machine_, kName, "GetOption",
               {{"option", info != nullptr ? info->name : std::to_string(option)},
                {"value", shown},
                {"status", StatusText(status)}},
               StatusText(status));
    return status;
  }

  // Shared by all instances; Install points it at the latest one installed.
  static inline DownloadService* active_ = nullptr;
  Machine* machine_ = nullptr;
  InterfaceBlock<DownloadService, RecoveryDownloadProtocol> block_{};
  EFI_HANDLE handle_ = nullptr;
  std::function<void()> install_;
  TransferSettings settings_;
  // Filled by Configure and copied to options_ by Install; SetOption changes only options_, which
  // is what lets a new boot start from the configured values.
  std::map<UINTN, OptionValue> initial_;
  std::map<UINTN, OptionValue> options_;
  bool emptyBodyBuffer_ = false;
  uint64_t byteOptionWidth_ = 1;
  InstallTime installAt_ = InstallTime::Start;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("recovery-download", DownloadService);

}  // namespace zkemu
