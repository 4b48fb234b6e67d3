// Creating and changing the administrator and power-on passwords.
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupStringIds.h"
#include "setup/callbacks/SetupText.h"
#include "setup/config/BrowserData.h"
#include "setup/passwords/PasswordServices.h"
#include "setup/passwords/PasswordNotices.h"

namespace zk::setup {
namespace {

struct PasswordKind {
  const CHAR16* name;
  EFI_STRING_ID createTitle;
  EFI_STRING_ID createPrompt;
  EFI_STRING_ID changeTitle;
};

// ChangePassword recognises the administrator by comparing name pointers, not text, so this
// pointer must stay distinct from the one in kPowerOn.
constexpr PasswordKind kAdministrator = {kAdminPasswordName, kStrAdminPasswordTitle, kStrEnterAdmin,
                                         kStrChangeAdminTitle};
constexpr PasswordKind kPowerOn = {kPowerOnPasswordName, kStrPowerOnPasswordTitle, kStrEnterPowerOn,
                                   kStrChangePowerOnTitle};

// Locates both services and asks the store whether a change is allowed now.
EFI_STATUS PrepareChange(PasswordServices* services) {
  const EFI_STATUS status = LocatePasswordServices(services);
  if (EFI_ERROR(status)) {
    return status;
  }
  const EFI_STATUS allowed = services->store->CheckPasswordChange();
  // Two results count as permission, EFI_ALREADY_STARTED being one of them. Anything else is
  // turned into EFI_WRITE_PROTECTED, so the store's own error is not passed on.
  return allowed == EFI_SUCCESS || allowed == EFI_ALREADY_STARTED ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

// The user record, wiped when the dialogue ends: it is the store's and may hold more than a handle.
class RecordGuard {
 public:
  // Being a destructor, it also covers the early returns. SecureZeroMem is used because a compiler
  // may drop an ordinary clear of memory whose lifetime is ending.
  ~RecordGuard() { SecureZeroMem(&record, sizeof record); }
  UserRecord record{};
};

// The checks come before the user types a password: permission to change, no existing record and,
// with a local user present, enhanced authentication. Then follow the two prompts and the call to
// the store.
EFI_STATUS CreatePassword(const PasswordKind& kind) {
  UINT8 options[kSecurityOptionsSize] = {};
  if (!ReadBrowserData(gZkVendorVariableGuid, u"ZK_SecurityOptions", sizeof options, options)) {
    return EFI_INVALID_PARAMETER;
  }
  PasswordServices services{};
  EFI_STATUS status = PrepareChange(&services);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<CHAR16> title(FetchSetupText(kind.createTitle));
  if (!title) {
    return EFI_NOT_FOUND;
  }
  RecordGuard user;
  bool present = false;
  // Creation goes on only when the lookup says EFI_NOT_FOUND and present stays false. A found
  // record and a failed lookup both end as EFI_ALREADY_STARTED, so an unreadable record is not
  // taken for a missing one.
  if (GetUserRecord(services.store, kind.name, &user.record, &present) != EFI_NOT_FOUND || present) {
    return EFI_ALREADY_STARTED;
  }
  if (IsLocalUserPresent(services.store)) {
    status = AuthenticateWithEnhancedAuth();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  PasswordEntry entry;
  PasswordEntry confirmation;
  status = PromptForPassword(services.prompt, title.Get(), kind.createPrompt, &entry);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = PromptForPassword(services.prompt, title.Get(), kStrConfirm, &confirmation);
  if (EFI_ERROR(status)) {
    return status;
  }
  // An empty entry is refused here, unlike in ChangePassword, where two empty entries ask for
  // removal. The box has told the user, so the function returns success though nothing was
  // created.
  if (entry.Empty() || confirmation.Empty()) {
    ShowMessageBox(kind.createTitle, kStrEmpty);
    return EFI_SUCCESS;
  }
  if (!entry.SameAs(confirmation)) {
    ShowMessageBox(kind.createTitle, kStrMismatch);
    return EFI_SUCCESS;
  }
  UINT32 policyCode = 0xFFFFFFFF;
  status = services.store->CreatePassword(kind.name, entry.Text(), &policyCode);
  // Only a policy refusal gets a box here; other errors reach the caller through the status alone.
  if (status == EFI_SECURITY_VIOLATION) {
    ShowPolicyMessage();
  } else if (status == EFI_SUCCESS) {
    ReportPasswordChanged(kind.name, true);
  }
  return status;
}

// Identity is proven before a new password is asked for. The record lookup in between supplies the
// handle that verifying, clearing and changing need.
EFI_STATUS ChangePassword(const PasswordKind& kind) {
  PasswordServices services{};
  EFI_STATUS status = PrepareChange(&services);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<CHAR16> title(FetchSetupText(kind.changeTitle));
  if (!title) {
    return EFI_NOT_FOUND;
  }
  const bool localUser = kind.name == kAdministrator.name && IsLocalUserPresent(services.store);
  RecordGuard user;
  bool present = false;
  PasswordEntry old;
  bool proven = false;
  // The administrator with the local user proves itself by enhanced authentication, everyone
  // else by the old password.
  void* auth = nullptr;
  // Enhanced authentication is only located here and runs after the record is found; the old
  // password is typed now and verified later.
  status = localUser ? gBS->LocateProtocol(&gEnhancedAuthProtocolGuid, nullptr, &auth)
                     : PromptForPassword(services.prompt, title.Get(), kStrOldPassword, &old);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = GetUserRecord(services.store, kind.name, &user.record, &present);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!present) {
    ShowMessageBox(kind.changeTitle, kStrInvalidPassword);
    return EFI_SUCCESS;
  }
  if (localUser) {
    status = static_cast<EnhancedAuthProtocol*>(auth)->Authenticate(1);
    proven = status == EFI_SUCCESS;
  } else {
    // Nothing typed proves nothing; the store is not asked about an empty entry.
    proven = !old.Empty() &&
             services.store->VerifyPassword(user.record.Handle, 1, nullptr, old.Text(), old.Bytes());
  }
  if (!proven) {
    // On the old-password path status still holds the result of GetUserRecord, so a wrong or empty
    // password shows the box. A failed Authenticate leaves its error in status, which is returned
    // without a box.
    if (status == EFI_SUCCESS) {
      ShowMessageBox(kind.changeTitle, kStrInvalidPassword);
    }
    return status;
  }

  PasswordEntry entry;
  PasswordEntry confirmation;
  status = PromptForPassword(services.prompt, title.Get(), kStrNewPassword, &entry);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = PromptForPassword(services.prompt, title.Get(), kStrConfirm, &confirmation);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Both empty means remove the password; if only one is empty, this branch is skipped and the
  // comparison below handles it.
  if (entry.Empty() && confirmation.Empty()) {
    if (services.store->ClearPassword(user.record.Handle)) {
      ReportPasswordChanged(kind.name, false);
    } else {
      ShowMessageBox(kind.changeTitle, kStrInvalidPassword);
    }
    return EFI_SUCCESS;
  }
  if (!entry.SameAs(confirmation)) {
    ShowMessageBox(kind.changeTitle, kStrMismatch);
    return EFI_SUCCESS;
  }
  const CHAR16* oldText = localUser ? entry.Text() : old.Text();
  status = services.store->ChangePassword(user.record.Handle, 1, oldText, entry.Text());
  if (status == EFI_SUCCESS) {
    ReportPasswordChanged(kind.name, true);
  } else if (status == EFI_SECURITY_VIOLATION) {
    ShowPolicyMessage();
  } else {
    // A refusal or any other failure of the store: the password did not change.
    ShowMessageBox(kind.changeTitle, kStrInvalidPassword);
  }
  return status;
}

}  // namespace

EFI_STATUS EFIAPI HandleCreatePassword(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionCreateAdminPassword, kQuestionCreatePowerOnPassword};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  // CheckRequest is given the two accepted IDs, so the second branch stands for the power-on
  // question. A third ID in kIds would need its own case here.
  return CreatePassword(request->QuestionId == kQuestionCreateAdminPassword ? kAdministrator : kPowerOn);
}

EFI_STATUS EFIAPI HandleChangePassword(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionChangeAdminPassword, kQuestionChangePowerOnPassword};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  return ChangePassword(request->QuestionId == kQuestionChangeAdminPassword ? kAdministrator : kPowerOn);
}

}  // namespace zk::setup
