// The firmware's crypto service, RecoveryCryptoProtocol, on OpenSSL: Verify checks an RSA-2048
// PKCS#1 v1.5 SHA-256 signature with the key given as its 256-byte modulus (most significant
// byte first, exponent 65537); Hash is SHA-256.
//
// Settings (services: recovery-crypto:):
//   status: {Verify: EFI_DEVICE_ERROR, Hash: ...}   an operation that fails with that status
//   missing: [Verify]                               operations whose slot is NULL
//   install-at: start | end-of-dxe
//
// Every call is recorded with its lengths and result; keys show only by fingerprint, data not
// at all.
#include <map>
#include <set>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/RsaKeys.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryCryptoProtocol.h"

namespace zkemu {
namespace {

// Serves both as the service's settings label in CheckKeys messages and as the source name of the
// recorded calls.
constexpr const char* kName = "recovery-crypto";

// The protocol functions have no self argument, so the static entry points reach the object
// through active_, which Install sets. Both operations follow one pattern: start from the status
// the scenario configured, let bad arguments replace it, do the cryptographic work only if the
// status is still EFI_SUCCESS, and record the call whatever the outcome.
class CryptoService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status", "missing", "install-at"}, kName);
    if (!s || s.IsNull()) {
      return;
    }
    // A status is stored under the operation's name, the same string that Configured looks up
    // later. An operation left out gets no entry and so counts as EFI_SUCCESS.
    if (const YAML::Node status = s["status"]) {
      CheckKeys(status, {"Verify", "Hash"}, "status");
      for (const char* op : {"Verify", "Hash"}) {
        if (status[op]) {
          status_[op] = ReadStatus(status[op]);
        }
      }
    }
    if (const YAML::Node list = s["missing"]) {
      RequireSequence(list, "missing");
      for (const YAML::Node& item : list) {
        const std::string name = ReadString(item);
        if (name != "Verify" && name != "Hash") {
          FailAt(item, "missing names Verify or Hash");
        }
        missing_.insert(name);
      }
    }
    installAt_ = ReadInstallTime(s);
  }

  void Install(Machine& machine) override {
    active_ = this;
    machine_ = &machine;
    table_.Reserved0 = nullptr;
    // The slot is decided here, before install_ can publish the table. A missing operation is a
    // null pointer that the caller has to test for, which differs from a function that returns an
    // error.
    table_.Verify = missing_.count("Verify") != 0 ? nullptr : Verify;
    table_.Hash = missing_.count("Hash") != 0 ? nullptr : Hash;
    // The handle is cleared inside the function, not in Install, so that each run asks for a new
    // handle instead of reusing one left from an earlier boot.
    install_ = [this] {
      handle_ = nullptr;
      machine_->InstallProtocol(&handle_, gRecoveryCryptoProtocolGuid, &table_);
    };
    // RunAt gets the address of install_, which is why the function is a member and not a local of
    // Install.
    RunAt(machine, installAt_, &install_);
  }

 private:
  static EFI_STATUS EFIAPI Verify(const VOID* const* dataList, const UINTN* lengthList, UINTN count, const UINT8* key,
                                  UINTN keySize, const UINT8* signature, UINTN signatureLength, UINTN algorithm) {
    return active_->DoVerify(dataList, lengthList, count, key, keySize, signature, signatureLength, algorithm);
  }
  static EFI_STATUS EFIAPI Hash(UINTN algorithm, const VOID* data, UINTN length, UINT8* digest, UINTN* digestSize) {
    return active_->DoHash(algorithm, data, length, digest, digestSize);
  }

  EFI_STATUS Configured(const char* op) const {
    auto it = status_.find(op);
    return it == status_.end() ? EFI_SUCCESS : it->second;
  }

  EFI_STATUS DoVerify(const VOID* const* dataList, const UINTN* lengthList, UINTN count, const UINT8* key,
                      UINTN keySize, const UINT8* signature, UINTN signatureLength, UINTN algorithm) {
    std::map<std::string, std::string> fields = {{"count", std::to_string(count)},
                                                 {"key-size", std::to_string(keySize)},
                                                 {"signature-length", std::to_string(signatureLength)},
                                                 {"algorithm", std::to_string(algorithm)}};
    // The configured status is only a starting value. With Verify set to EFI_DEVICE_ERROR, a
    // 128-byte key still gives EFI_INVALID_PARAMETER, while a well-formed call keeps
    // EFI_DEVICE_ERROR and skips the signature check.
    EFI_STATUS status = Configured("Verify");
    if (dataList == nullptr || lengthList == nullptr || count == 0 || key == nullptr || signature == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (keySize != kRsaModulusBytes) {
      status = EFI_INVALID_PARAMETER;
    } else if (algorithm != RECOVERY_HASH_SHA256) {
      status = EFI_UNSUPPORTED;
    }
    if (status == EFI_SUCCESS) {
      std::vector<std::pair<const uint8_t*, size_t>> parts;
      size_t total = 0;
      for (UINTN i = 0; i < count; ++i) {
        // A null part is accepted if its length is 0. Otherwise the loop stops, so the recorded
        // data-length covers just the parts before it: a 10-byte part followed by a null part of
        // length 5 gives 10.
        if (dataList[i] == nullptr && lengthList[i] != 0) {
          status = EFI_INVALID_PARAMETER;
          break;
        }
        parts.emplace_back(static_cast<const uint8_t*>(dataList[i]), lengthList[i]);
        total += lengthList[i];
      }
      fields["data-length"] = std::to_string(total);
      fields["key"] = Fingerprint(key, keySize);
      if (status == EFI_SUCCESS &&
          !VerifyRsaSha256(std::vector<uint8_t>(key, key + keySize), parts, signature, signatureLength)) {
        // A failed check has its own status, so a caller can tell a signature that does not match
        // from malformed arguments.
        status = EFI_SECURITY_VIOLATION;
      }
    }
    fields["status"] = StatusText(status);
    RecordCall(*machine_, kName, "Verify", fields, StatusText(status));
    return status;
  }

  EFI_STATUS DoHash(UINTN algorithm, const VOID* data, UINTN length, UINT8* digest, UINTN* digestSize) {
    EFI_STATUS status = Configured("Hash");
    if ((data == nullptr && length != 0) || digestSize == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (algorithm != RECOVERY_HASH_SHA256) {
      // A null digest or a short buffer is a size query: a call with *digestSize = 0 gets 32 back
      // with EFI_BUFFER_TOO_SMALL. The branch needs EFI_SUCCESS, so a configured failure is
      // returned without touching *digestSize.
      status = EFI_UNSUPPORTED;
    } else if (status == EFI_SUCCESS && (*digestSize < kSha256Bytes || digest == nullptr)) {
      *digestSize = kSha256Bytes;
      status = EFI_BUFFER_TOO_SMALL;
    }
    if (status == EFI_SUCCESS) {
      const std::vector<uint8_t> sum = Sha256(static_cast<const uint8_t*>(data), length);
      // The size is checked before the copy, because the copy writes sum.size() bytes into a
      // buffer known to hold just kSha256Bytes.
      if (sum.size() != kSha256Bytes) {
        status = EFI_DEVICE_ERROR;
      } else {
        std::copy(sum.begin(), sum.end(), digest);
        *digestSize = kSha256Bytes;
      }
    }
    RecordCall(*machine_, kName, "Hash",
               {{"algorithm", std::to_string(algorithm)},
                {"length", std::to_string(length)},
                {"status", StatusText(status)}},
               StatusText(status));
    return status;
  }

  static inline CryptoService* active_ = nullptr;
  Machine* machine_ = nullptr;
  // Published by address, so it has to stay in place while the protocol is installed.
  RecoveryCryptoProtocol table_{};
  EFI_HANDLE handle_ = nullptr;
  std::function<void()> install_;
  std::map<std::string, EFI_STATUS> status_;
  std::set<std::string> missing_;
  InstallTime installAt_ = InstallTime::Start;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("recovery-crypto", CryptoService);

}  // namespace zkemu
