// Password services of the setup driver: the password store, the password prompt, enhanced
// authentication, the change notification and audio alerts. None takes an interface
// argument. Every password passed here is a secret: never logged, wiped before it is freed.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gPasswordStoreProtocolGuid = {
    0xDC6FB3A7, 0x45C9, 0x6444, {0xFC, 0xDE, 0x37, 0x9C, 0x56, 0xAD, 0x38, 0x7B}};
inline constexpr EFI_GUID gPasswordPromptProtocolGuid = {
    0x6CFCB09A, 0xA74D, 0x4CC2, {0xB5, 0x80, 0x50, 0xE5, 0x68, 0x79, 0x88, 0xCF}};
inline constexpr EFI_GUID gEnhancedAuthProtocolGuid = {
    0x356F0B71, 0xD78E, 0x4196, {0x8C, 0xCF, 0xD1, 0x07, 0xD0, 0xD1, 0x51, 0xBC}};
inline constexpr EFI_GUID gPasswordChangeNotifyProtocolGuid = {
    0x5CEE1652, 0x7C4E, 0x4A1D, {0x8A, 0x77, 0x8A, 0x77, 0xBF, 0x5F, 0x1D, 0x2E}};
inline constexpr EFI_GUID gAudioAlertProtocolGuid = {
    0xB4E3E727, 0xA140, 0x4F8E, {0xBC, 0xD5, 0x2D, 0x71, 0xD3, 0xDD, 0x52, 0x41}};

// What GetUserRecord returns: a handle the other store operations take, then bytes opaque to
// this system.
typedef UINT64 UserRecordHandle;

struct EFI_PACKED UserRecord {
  UserRecordHandle Handle;
  UINT8 Opaque[180];
};
static_assert(sizeof(UserRecord) == 188);
static_assert(EFI_OFFSET_OF(UserRecord, Opaque) == 8);

// ---------------------------------------------------------------------------------------------
// Password store

// PolicyCode is in/out, preset to 0xFFFFFFFF. EFI_SECURITY_VIOLATION: the policy refused it.
typedef EFI_STATUS(EFIAPI* PASSWORD_CREATE)(const CHAR16* Name, const CHAR16* Password, UINT32* PolicyCode);
// EFI_SECURITY_VIOLATION: the policy refused it; EFI_ACCESS_DENIED: refused.
typedef EFI_STATUS(EFIAPI* PASSWORD_CHANGE)(UserRecordHandle Record, UINTN Mode, const CHAR16* OldPassword,
                                            const CHAR16* NewPassword);
typedef BOOLEAN(EFIAPI* PASSWORD_CLEAR)(UserRecordHandle Record);
// PasswordSize is in bytes (without the NUL).
typedef BOOLEAN(EFIAPI* PASSWORD_VERIFY)(UserRecordHandle Record, UINTN Mode, const VOID* Reserved,
                                         const CHAR16* Password, UINTN PasswordSize);
// Size is in/out (188). Present is 1 when the password or user is set.
typedef EFI_STATUS(EFIAPI* PASSWORD_GET_USER_RECORD)(const CHAR16* Name, const CHAR16* Domain, UINTN* Size,
                                                     UserRecord* Record, UINT64* Present);
// EFI_SUCCESS or EFI_ALREADY_STARTED allow a change.
typedef EFI_STATUS(EFIAPI* PASSWORD_CHECK_CHANGE)();
typedef EFI_STATUS(EFIAPI* PASSWORD_APPLY_POLICY)(UINT8 Argument);

struct PasswordStoreProtocol {
  PASSWORD_CREATE CreatePassword;
  PASSWORD_CHANGE ChangePassword;
  PASSWORD_CLEAR ClearPassword;
  PASSWORD_VERIFY VerifyPassword;
  ZK_RESERVED_SLOT Reserved4;
  ZK_RESERVED_SLOT Reserved5;
  ZK_RESERVED_SLOT Reserved6;
  PASSWORD_GET_USER_RECORD GetUserRecord;
  ZK_RESERVED_SLOT Reserved8;
  ZK_RESERVED_SLOT Reserved9;
  ZK_RESERVED_SLOT Reserved10;
  ZK_RESERVED_SLOT Reserved11;
  PASSWORD_CHECK_CHANGE CheckPasswordChange;
  PASSWORD_APPLY_POLICY ApplySecurityPolicy;
};
ZK_VENDOR_SLOT(PasswordStoreProtocol, CreatePassword, 0);
ZK_VENDOR_SLOT(PasswordStoreProtocol, ChangePassword, 1);
ZK_VENDOR_SLOT(PasswordStoreProtocol, ClearPassword, 2);
ZK_VENDOR_SLOT(PasswordStoreProtocol, VerifyPassword, 3);
ZK_VENDOR_SLOT(PasswordStoreProtocol, GetUserRecord, 7);
ZK_VENDOR_SLOT(PasswordStoreProtocol, CheckPasswordChange, 12);
ZK_VENDOR_SLOT(PasswordStoreProtocol, ApplySecurityPolicy, 13);

// ---------------------------------------------------------------------------------------------
// Password prompt

#define PASSWORD_PROMPT_MAX_LENGTH 32u

// *Text is a new pool string (the caller wipes and frees it), NULL when nothing was typed;
// *Length in characters.
typedef EFI_STATUS(EFIAPI* PASSWORD_PROMPT)(const CHAR16* Title, UINTN LineCount, const CHAR16* const* Lines,
                                            UINTN Arg4, UINTN MaxLength, UINT16* Length, CHAR16** Text);
typedef EFI_STATUS(EFIAPI* PASSWORD_SHOW_LINES)(const CHAR16* Title, UINTN LineCount, const CHAR16* const* Lines,
                                                UINTN ButtonCount, const CHAR16* const* Buttons, UINTN Arg6,
                                                UINTN Arg7);

struct PasswordPromptProtocol {
  PASSWORD_PROMPT PromptPassword;
  PASSWORD_SHOW_LINES ShowLines;
};
ZK_VENDOR_SLOT(PasswordPromptProtocol, PromptPassword, 0);
ZK_VENDOR_SLOT(PasswordPromptProtocol, ShowLines, 1);

// ---------------------------------------------------------------------------------------------
// Enhanced authentication, change notification, audio alerts

// EFI_SUCCESS: authenticated; EFI_ABORTED: cancelled.
typedef EFI_STATUS(EFIAPI* ENHANCED_AUTHENTICATE)(UINTN Mode);

struct EnhancedAuthProtocol {
  ZK_RESERVED_SLOT Reserved0;
  ZK_RESERVED_SLOT Reserved1;
  ZK_RESERVED_SLOT Reserved2;
  ZK_RESERVED_SLOT Reserved3;
  ZK_RESERVED_SLOT Reserved4;
  ZK_RESERVED_SLOT Reserved5;
  ZK_RESERVED_SLOT Reserved6;
  ENHANCED_AUTHENTICATE Authenticate;
};
ZK_VENDOR_SLOT(EnhancedAuthProtocol, Authenticate, 7);

// Set is 1 when the password was set, 0 when it was cleared.
typedef EFI_STATUS(EFIAPI* PASSWORD_CHANGED)(const CHAR16* Name, UINT8 Set);

struct PasswordChangeNotifyProtocol {
  ZK_RESERVED_SLOT Reserved0;
  PASSWORD_CHANGED PasswordChanged;
};
ZK_VENDOR_SLOT(PasswordChangeNotifyProtocol, PasswordChanged, 1);

typedef EFI_STATUS(EFIAPI* AUDIO_SIGNAL)();

struct AudioAlertProtocol {
  AUDIO_SIGNAL SignalFailure;
  AUDIO_SIGNAL SignalSuccess;
};
ZK_VENDOR_SLOT(AudioAlertProtocol, SignalFailure, 0);
ZK_VENDOR_SLOT(AudioAlertProtocol, SignalSuccess, 1);
