// The recovery configuration: settings loaded from the settings provider, the download URL
// composed from them, and the agent configuration exported as volatile variables.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoverySettingsProtocol.h"

namespace zk::recovery {

// The three strings are pool buffers owned by the record's holder; the password is wiped when
// the record is freed.
struct RecoveryConfig {
  UINT8 SigningKey[RECOVERY_SIGNING_KEY_SIZE];
  CHAR8* UserName;
  CHAR8* Password;
  CHAR8* Url;
};
static_assert(sizeof(RecoveryConfig) == 280);

inline constexpr UINT32 kLoadDownloadSettings = 1;
inline constexpr UINT32 kLoadAgentSettings = 2;

// Loads the provider's download (mode 1) or agent (mode 2) settings into a zeroed config.
//   EFI_INVALID_PARAMETER  no config, mode 3 or above, a null string or one of 1,000,000
//                          characters or more from the provider
//   the LocateProtocol status when the provider is absent; the provider's error
//   EFI_OUT_OF_RESOURCES
EFI_STATUS LoadRecoveryConfig(UINT32 mode, RecoveryConfig* config);
// Frees the three strings (the password wiped first) and zeroes the record.
void FreeRecoveryConfig(RecoveryConfig* config);

// Composes the download URL into a new ASCII pool buffer stored in *url, which must be null on
// entry. EFI_UNSUPPORTED when the URL has no known scheme (the empty buffer stays in *url).
EFI_STATUS ComposeDownloadUrl(const RecoveryConfig* config, CHAR8** url);

// Loads the download settings, keeps the composed URL (UCS-2) and a copy of the signing key
// for the rest of the boot. A second preparation fails: the key copy already exists.
EFI_STATUS PrepareDownloadConfig(RecoveryConfig* config);
// The download URL of the preparation, or null when none could be composed.
const CHAR16* DownloadUrl();
// Wipes and frees the download URL (it may carry credentials) once nothing is downloaded any
// more; DownloadUrl is null afterwards.
void ReleaseDownloadUrl();
// The signing-key copy of the preparation (256 bytes), or null.
const UINT8* SigningKeyCopy();

// Writes the agent configuration (config loaded with mode 2) for requestType. An error stops
// the export there, is recorded in the information log and returned.
EFI_STATUS ExportAgentConfig(UINT32 requestType, const RecoveryConfig* config);

}  // namespace zk::recovery
