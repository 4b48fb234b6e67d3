/*
 * Loads recovery settings from the settings provider into a RecoveryConfig of narrowed pool
 * strings and passes them on in two ways. PrepareDownloadConfig composes a download URL with the
 * credentials and keeps a wide copy of it, along with a copy of the signing key, in globals.
 * ExportAgentConfig writes a loaded config to variables for the agent. The strings hold secrets
 * and are wiped before they are freed. The caller owns the config and gives it to
 * FreeRecoveryConfig, also after a failed load, which may have filled part of it.
 */
#include "recovery/core/RecoveryConfig.h"

#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/core/InfoLog.h"
#include "recovery/core/RecoveryVariables.h"
#include "recovery/core/UrlCompose.h"

namespace zk::recovery {
namespace {

// An exclusive limit: 999999 characters are accepted, 1000000 are refused.
constexpr UINTN kMaxSettingLength = 1000000;

// Owned here; replaced by PrepareDownloadConfig and wiped and freed by ReleaseDownloadUrl.
CHAR16* gDownloadUrl = nullptr;
// Set once and then kept; a non-null value makes later PrepareDownloadConfig calls return
// EFI_ALREADY_STARTED.
UINT8* gSigningKeyCopy = nullptr;

// Measured to its NUL without the string limit: a composed URL with escaped credentials may be
// longer, and its tail holds the password.
void FreeSecretString(CHAR8* s) {
  if (s != nullptr) {
    SecureZeroMem(s, AsciiStrnLenS(s, ~UINTN{0}));
    FreePool(s);
  }
}

// Narrows a provider string to ASCII (each character's low byte) in a new pool buffer.
EFI_STATUS NarrowSetting(const CHAR16* source, CHAR8** out) {
  if (source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN length = StrnLenS(source, kMaxSettingLength);
  if (length >= kMaxSettingLength) {
    return EFI_INVALID_PARAMETER;
  }
  auto* text = static_cast<CHAR8*>(AllocatePool(length + 1));
  if (text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A character whose low byte is 0 ends the narrowed string there; what follows is left zero,
  // because the wipe before the free measures to the first NUL.
  UINTN i = 0;
  // For U+0041, U+0100, U+0042 the loop stores "A" and stops at i = 1, since the low byte of the
  // second character is 0; the other three of the four bytes are then zeroed.
  for (; i < length && (source[i] & 0xFF) != 0; ++i) {
    text[i] = static_cast<CHAR8>(source[i] & 0xFF);
  }
  SetMem(text + i, length + 1 - i, 0);
  *out = text;
  return EFI_SUCCESS;
}

// Measured without the setting limit: a string that is too long is refused, but all of it is
// still wiped.
void FreeProviderString(CHAR16* s) {
  if (s != nullptr) {
    SecureZeroMem(s, StrnLenS(s, ~UINTN{0}) * sizeof(CHAR16));
    FreePool(s);
  }
}

RecoverySettingsProtocol* LocateSettings(EFI_STATUS* status) {
  void* interface = nullptr;
  *status = gBS->LocateProtocol(&gRecoverySettingsProtocolGuid, nullptr, &interface);
  return EFI_ERROR(*status) ? nullptr : static_cast<RecoverySettingsProtocol*>(interface);
}

bool IsEmpty(const CHAR8* s) { return s == nullptr || s[0] == '\0'; }

EFI_STATUS WriteAgentVariable(const CHAR16* name, UINTN size, const void* data) {
  return gRT->SetVariable(name, &gZkRecoveryAgentVariableGuid, kBsRt, size, data);
}

// A null or empty value writes nothing and counts as success, so the export goes on without it.
// Other values are stored with their NUL: "abc" takes 4 bytes.
EFI_STATUS WriteAgentString(const CHAR16* name, const CHAR8* value) {
  return IsEmpty(value) ? EFI_SUCCESS : WriteAgentVariable(name, AsciiStrLen(value) + 1, value);
}

// The UINT32 at offset 4 of a flags block, 0 when the call fails.
UINT32 FlagsOf(RECOVERY_GET_FLAGS get) {
  RecoveryFlagsBlock block{};
  if (EFI_ERROR(get(&block, sizeof(block)))) {
    return 0;
  }
  return block.Flags;
}

// Each step runs only if the ones before it succeeded. The first failure ends the export, and
// variables written up to then stay written.
EFI_STATUS ExportSteps(UINT32 requestType, const RecoveryConfig* config) {
  EFI_STATUS status = WriteAgentString(u"OsRecoveryOSImageSrc", config->Url);
  if (!EFI_ERROR(status)) {
    status = WriteAgentString(u"OsRecoveryUsername", config->UserName);
  }
  if (!EFI_ERROR(status)) {
    status = WriteAgentString(u"OsRecoveryPassword", config->Password);
  }
  if (!EFI_ERROR(status)) {
    status = WriteAgentVariable(u"OsRecoveryImageSign", RECOVERY_SIGNING_KEY_SIZE, config->SigningKey);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  // Carries the stored byte itself and not just 0 or 1: a stored 2 is exported as 2. It stays 0
  // when the variable is unreadable or empty.
  UINT8 managed = 0;
  PoolPtr<UINT8> needed;
  UINTN neededSize = 0;
  if (!EFI_ERROR(ReadVariable(u"OsRecoveryNeeded", gZkRecoveryVariableGuid, &needed, &neededSize)) && neededSize >= 1) {
    managed = needed[0];
  }
  status = WriteAgentVariable(u"OsRecoveryManaged", 1, &managed);
  if (EFI_ERROR(status)) {
    return status;
  }
  RecoverySettingsProtocol* settings = LocateSettings(&status);
  if (settings == nullptr) {
    return status;
  }
  // Trigger flags are exported only for a managed recovery or an application request; the
  // configuration flags below are written in either case.
  if (managed != 0 || requestType == RECOVERY_REQUEST_APPLICATION) {
    const UINT32 trigger = FlagsOf(settings->GetTriggerFlags);
    status = WriteAgentVariable(u"OsRecoveryTriggerFlags", sizeof(trigger), &trigger);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  const UINT32 configFlags = FlagsOf(settings->GetConfigFlags);
  return WriteAgentVariable(u"OsRecoveryConfigFlags", sizeof(configFlags), &configFlags);
}

}  // namespace

// The string pointers in config are overwritten without being freed, so it must not hold strings
// from an earlier load.
EFI_STATUS LoadRecoveryConfig(UINT32 mode, RecoveryConfig* config) {
  if (config == nullptr || mode >= 3) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_SUCCESS;
  RecoverySettingsProtocol* provider = LocateSettings(&status);
  if (provider == nullptr) {
    return status;
  }
  PoolPtr<RecoverySettings> settings = AllocatePoolAs<RecoverySettings>(sizeof(RecoverySettings));
  if (!settings) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Set up before the provider is called, so its strings are wiped and freed on failure as well as
  // on success. The guard reads the pointers when it runs, after the provider has filled them in
  // and before settings is released.
  ScopeGuard release([&settings] {
    FreeProviderString(settings->Url);
    FreeProviderString(settings->UserName);
    FreeProviderString(settings->Password);
    SecureZeroMem(settings.Get(), sizeof(RecoverySettings));
  });
  // Each accepted mode other than kLoadDownloadSettings reads the agent settings.
  status = mode == kLoadDownloadSettings ? provider->GetDownloadSettings(settings.Get())
                                         : provider->GetAgentSettings(settings.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  CopyMem(config->SigningKey, settings->SigningKey, RECOVERY_SIGNING_KEY_SIZE);
  // A null provider string fails the load, while an empty one becomes an empty string. After a
  // failure, strings narrowed earlier stay in config for FreeRecoveryConfig.
  status = NarrowSetting(settings->Url, &config->Url);
  if (!EFI_ERROR(status)) {
    status = NarrowSetting(settings->UserName, &config->UserName);
  }
  if (!EFI_ERROR(status)) {
    status = NarrowSetting(settings->Password, &config->Password);
  }
  return status;
}

void FreeRecoveryConfig(RecoveryConfig* config) {
  if (config == nullptr) {
    return;
  }
  FreeSecretString(config->Url);
  FreeSecretString(config->UserName);
  FreeSecretString(config->Password);
  // Clears the signing key and also nulls the pointers, so a second call finds nothing to free.
  SecureZeroMem(config, sizeof(*config));
}

EFI_STATUS ComposeDownloadUrl(const RecoveryConfig* config, CHAR8** url) {
  // *url must be null on entry, so that a string the caller still owns is not overwritten and
  // lost.
  if (url == nullptr || *url != nullptr || config == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR8* source = config->Url != nullptr ? config->Url : "";
  const CHAR8* user = config->UserName != nullptr ? config->UserName : "";
  const CHAR8* password = config->Password != nullptr ? config->Password : "";
  const UINTN capacity = ComposedUrlCapacity(source, user, password);
  auto* text = static_cast<CHAR8*>(AllocateZeroPool(capacity));
  if (text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *url = text;
  // *url is already set here, so the caller has to free the buffer even when composing fails.
  return ComposeUrlText(source, user, password, text, capacity);
}

// A URL that cannot be composed or kept does not end the call: the signing key is still copied,
// and a success status says nothing about the URL.
EFI_STATUS PrepareDownloadConfig(RecoveryConfig* config) {
  EFI_STATUS status = LoadRecoveryConfig(kLoadDownloadSettings, config);
  if (EFI_ERROR(status)) {
    return status;
  }
  CHAR8* composed = nullptr;
  status = ComposeDownloadUrl(config, &composed);
  // Escaped credentials can make the URL longer than the string functions measure; a copy cut
  // there would end without its NUL, so such a URL is not kept.
  const UINTN length = EFI_ERROR(status) ? 0 : AsciiStrnLenS(composed, kMaxStringLength);
  if (!EFI_ERROR(status) && length < kMaxStringLength) {
    auto* wide = static_cast<CHAR16*>(AllocatePool(2 * (length + 1)));
    if (wide != nullptr) {
      // Runs up to and including length, so the terminating NUL is copied too.
      for (UINTN i = 0; i <= length; ++i) {
        // Going through UINT8 keeps a byte such as 0xE9 at 0x00E9; where CHAR8 is signed, a direct
        // conversion would give 0xFFE9.
        wide[i] = static_cast<UINT8>(composed[i]);
      }
      // The old URL is released only once its replacement has been allocated, so a failed
      // allocation leaves the old one in place.
      ReleaseDownloadUrl();
      gDownloadUrl = wide;
    }
  }
  FreeSecretString(composed);

  // On a repeated call the URL may already have been replaced above, but the key copy remains the
  // one from the first call.
  if (gSigningKeyCopy != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  gSigningKeyCopy = static_cast<UINT8*>(AllocatePool(RECOVERY_SIGNING_KEY_SIZE));
  if (gSigningKeyCopy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(gSigningKeyCopy, config->SigningKey, RECOVERY_SIGNING_KEY_SIZE);
  return EFI_SUCCESS;
}

// The pointer is valid only until ReleaseDownloadUrl runs or PrepareDownloadConfig stores a new
// URL; null when none is kept.
const CHAR16* DownloadUrl() { return gDownloadUrl; }

void ReleaseDownloadUrl() {
  if (gDownloadUrl != nullptr) {
    // Measured to its NUL without the string limit, like the other secrets.
    SecureZeroMem(gDownloadUrl, StrnLenS(gDownloadUrl, ~UINTN{0}) * sizeof(CHAR16));
    FreePool(gDownloadUrl);
    gDownloadUrl = nullptr;
  }
}
const UINT8* SigningKeyCopy() { return gSigningKeyCopy; }

EFI_STATUS ExportAgentConfig(UINT32 requestType, const RecoveryConfig* config) {
  if (config == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = ExportSteps(requestType, config);
  if (EFI_ERROR(status)) {
    // The status of the log write is dropped, so the caller receives the export failure itself.
    RecordInfoLogEvent(InfoLogExportFailed);
  }
  return status;
}

}  // namespace zk::recovery
