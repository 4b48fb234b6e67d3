// Settings strings as the platform's settings provider hands them over (UCS-2 pool strings for
// the URL, the user name and the password) and the download URL composed from them: the input
// is split at NUL characters into the three strings. The composed URL must keep the host and
// path of the URL whatever the credentials hold, and the pool must balance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "recovery/core/RecoveryConfig.h"
#include "recovery/core/UrlCompose.h"

namespace {

using namespace zk::recovery;

std::u16string gStrings[3];  // URL, user name, password of the current input

zkfuzz::FuzzProbe& Probe();

// The strings are the machine's pool, which the driver code frees.
CHAR16* PoolCopy(const std::u16string& text) {
  void* copy = nullptr;
  if (Probe().bs()->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &copy) == EFI_SUCCESS) {
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  }
  return static_cast<CHAR16*>(copy);
}

EFI_STATUS EFIAPI GetSettings(RecoverySettings* settings) {
  settings->Url = PoolCopy(gStrings[0]);
  settings->UserName = PoolCopy(gStrings[1]);
  settings->Password = PoolCopy(gStrings[2]);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFlags(RecoveryFlagsBlock*, UINTN) { return EFI_UNSUPPORTED; }

RecoverySettingsProtocol gProvider = {GetSettings, GetSettings, nullptr, GetFlags, GetFlags};

zkfuzz::FuzzProbe& Probe() { return zkfuzz::ProbeWith(gRecoverySettingsProtocolGuid, &gProvider); }

// Narrow text as the composition sees it: what follows the scheme of url must end the result.
void CheckComposition(const std::string& url, const std::string& user, const std::string& password) {
  std::vector<CHAR8> dest(ComposedUrlCapacity(url.c_str(), user.c_str(), password.c_str()));
  const EFI_STATUS status = ComposeUrlText(url.c_str(), user.c_str(), password.c_str(), dest.data(), dest.size());
  if (status != EFI_SUCCESS) {
    if (status != EFI_UNSUPPORTED) {
      std::abort();  // the capacity is always enough
    }
    return;
  }
  const std::string composed(dest.data());
  const size_t scheme = url.find("://") + 3;
  const std::string rest = url.substr(scheme);
  if (composed.compare(0, scheme, url, 0, scheme) != 0 || composed.size() < rest.size() ||
      composed.compare(composed.size() - rest.size(), rest.size(), rest) != 0) {
    std::abort();
  }
  // Between the scheme and the URL's own rest only the escaped credentials and "@" may stand.
  const std::string credentials = composed.substr(scheme, composed.size() - rest.size() - scheme);
  if (!user.empty() && (credentials.empty() || credentials.back() != '@' ||
                        credentials.find_first_of("/?#@") != credentials.size() - 1)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkfuzz::FuzzProbe& probe = Probe();
  zkfuzz::MachineCheck check(probe.machine());
  for (std::u16string& s : gStrings) {
    s.clear();
  }
  size_t which = 0;
  for (size_t i = 0; i + 1 < size && which < 3; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      ++which;
    } else {
      gStrings[which].push_back(c);
    }
  }

  RecoveryConfig config{};
  const EFI_STATUS loaded = probe.api->LoadRecoveryConfig(kLoadDownloadSettings, &config);
  if (loaded == EFI_SUCCESS) {
    CHAR8* url = nullptr;
    (void)probe.api->ComposeDownloadUrl(&config, &url);
    probe.api->FreePool(url);
    CheckComposition(config.Url, config.UserName, config.Password);
  }
  probe.api->FreeRecoveryConfig(&config);
  return 0;
}
