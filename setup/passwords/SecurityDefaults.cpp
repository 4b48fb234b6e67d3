// Restoring the security settings to factory defaults, after the administrator has proven
// their rights.
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/PasswordProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupDefaults.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"
#include "setup/config/SecurityPolicy.h"
#include "setup/passwords/PasswordServices.h"

namespace zk::setup {
namespace {

// ZK_AudioAlert, once read, holds for the boot.
bool gAudioAlertRead = false;
bool gAudioAlertOn = false;

// Plays the success or failure signal when both bytes of ZK_AudioAlert are nonzero and the audio
// protocol exists; otherwise it does nothing.
void SignalAudio(bool success) {
  if (!gAudioAlertRead) {
    UINT8 alert[2] = {};
    UINTN size = sizeof alert;
    UINT32 attributes = 0;
    // A failed read returns before gAudioAlertRead is set, so the next call tries again. A value
    // longer than two bytes also fails here, as the buffer is too small.
    if (EFI_ERROR(gRT->GetVariable(u"ZK_AudioAlert", &gZkVendorVariableGuid, &attributes, &size, alert))) {
      return;
    }
    gAudioAlertRead = true;
    gAudioAlertOn = size == sizeof alert && alert[0] != 0 && alert[1] != 0;
  }
  void* found = nullptr;
  if (!gAudioAlertOn || EFI_ERROR(gBS->LocateProtocol(&gAudioAlertProtocolGuid, nullptr, &found))) {
    return;
  }
  auto* audio = static_cast<AudioAlertProtocol*>(found);
  success ? audio->SignalSuccess() : audio->SignalFailure();
}

// The result is false in every case, so callers can return it directly as their refusal.
// EFI_ABORTED shows no message box; other statuses do.
bool RefuseCredentials(EFI_STATUS status) {
  if (status != EFI_ABORTED) {
    ShowMessageBox(kStrAdminCredentials, kStrInvalidCredentials);
  }
  return false;
}

// TRUE when the administrator is authenticated, or when nothing protects the settings; the
// entered password stays in entry for the defaults service.
bool AuthenticateAdministrator(PasswordEntry* entry) {
  if (ReadVariableByte(u"SmcInProgress", gZkVendorVariableGuid, 0) != 0) {
    return true;
  }
  PasswordStoreProtocol* store = LocatePasswordStore();
  if (store == nullptr) {
    return true;  // no store, no password
  }
  UserRecord record;
  bool present = false;
  // Set up before the first read, so each later return clears the record, whichever user it was
  // read for.
  ScopeGuard wipeRecord([&record] { SecureZeroMem(&record, sizeof record); });
  if (GetUserRecord(store, kLocalUserName, &record, &present) == EFI_SUCCESS) {
    // On this path no password is prompted for, so entry stays empty and the defaults service
    // later gets a null password.
    const EFI_STATUS status = AuthenticateWithEnhancedAuth();
    return status == EFI_SUCCESS || RefuseCredentials(status);
  }
  if (GetUserRecord(store, kAdminPasswordName, &record, &present) != EFI_SUCCESS || !present) {
    return true;
  }
  // An administrator password is set: without a prompt or its texts there is no way to prove it.
  void* prompt = nullptr;
  PoolPtr<CHAR16> title(FetchSetupText(kStrAdminPasswordTitle));
  if (EFI_ERROR(gBS->LocateProtocol(&gPasswordPromptProtocolGuid, nullptr, &prompt)) || !title) {
    return RefuseCredentials(EFI_NOT_FOUND);
  }
  const EFI_STATUS status =
      PromptForPassword(static_cast<PasswordPromptProtocol*>(prompt), title.Get(), kStrEnterAdmin, entry);
  if (EFI_ERROR(status)) {
    return RefuseCredentials(status);
  }
  // An empty entry is refused without asking the store. Bytes() leaves out the terminator, so 6
  // characters are passed as 12 bytes.
  if (!entry->Empty() && store->VerifyPassword(record.Handle, 1, nullptr, entry->Text(), entry->Bytes())) {
    SignalAudio(true);
    return true;
  }
  SignalAudio(false);
  return RefuseCredentials(EFI_SECURITY_VIOLATION);
}

bool RestoreSecurityDefaults() {
  // The entry lives until the defaults call has returned, because that call borrows its text; the
  // destructor then wipes it.
  PasswordEntry entry;
  if (!AuthenticateAdministrator(&entry)) {
    return false;
  }
  // Must stay behind the authentication check, since it changes the policy before the defaults
  // service is called.
  CommitSecurityPolicy(0);
  return CallSetupDefaults(DefaultsOperation::RestoreSecurity, entry.Empty() ? nullptr : entry.Text(),
                           entry.Bytes()) == EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI HandleRestoreSecurityDefaults(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionRestoreSecurityDefaults, kQuestionRestoreSecurityDefaultsYes};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Restarts only when the defaults service reported success. A refusal or failure still returns
  // EFI_SUCCESS, because the request itself was handled.
  if (RestoreSecurityDefaults()) {
    Restart();
  }
  return EFI_SUCCESS;
}

}  // namespace zk::setup
