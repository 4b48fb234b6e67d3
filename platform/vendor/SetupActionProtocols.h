// Services behind setup actions: default sets, leaving setup, local-media firmware update.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gSetupDefaultsProtocolGuid = {
    0xB62097BB, 0x458D, 0x48FE, {0xB1, 0x0E, 0x17, 0x73, 0xB0, 0x43, 0x5B, 0x52}};
inline constexpr EFI_GUID gSetupExitProtocolGuid = {
    0x6CA54068, 0x7482, 0x4AD6, {0xA4, 0x57, 0x54, 0x2D, 0x32, 0x7B, 0x48, 0x37}};
inline constexpr EFI_GUID gLocalMediaUpdateProtocolGuid = {
    0x06F317DC, 0x2AFA, 0x4A2A, {0xBD, 0x74, 0x8F, 0xAE, 0xF8, 0x91, 0x8D, 0x7C}};

// The block a DefaultsRequest points at, in natural alignment.
struct DefaultsParameters {
  UINT32 Kind;       // 4
  const VOID* Data;  // the administrator password for RestoreSecurityDefaults, or NULL (a secret)
  UINT64 DataSize;   // bytes, 0 without data
  UINT32 Reserved;   // 0
};
static_assert(EFI_OFFSET_OF(DefaultsParameters, Data) == 8);
static_assert(EFI_OFFSET_OF(DefaultsParameters, DataSize) == 16);
static_assert(EFI_OFFSET_OF(DefaultsParameters, Reserved) == 24);
static_assert(sizeof(DefaultsParameters) == 32);
#define DEFAULTS_PARAMETERS_KIND 4u

struct EFI_PACKED DefaultsRequest {
  UINT8 Version;  // 1
  UINT8 Reserved[7];
  DefaultsParameters* Parameters;
};
static_assert(sizeof(DefaultsRequest) == 16);
static_assert(EFI_OFFSET_OF(DefaultsRequest, Parameters) == 8);
#define DEFAULTS_REQUEST_VERSION 1u

// No interface argument.
typedef EFI_STATUS(EFIAPI* SETUP_DEFAULTS_OPERATION)(DefaultsRequest* Request);

struct SetupDefaultsProtocol {
  SETUP_DEFAULTS_OPERATION LoadFactoryDefaults;
  SETUP_DEFAULTS_OPERATION LoadCustomDefaults;
  SETUP_DEFAULTS_OPERATION CustomDefaultsSaved;
  SETUP_DEFAULTS_OPERATION RestoreSecurityDefaults;
};
ZK_VENDOR_SLOT(SetupDefaultsProtocol, LoadFactoryDefaults, 0);
ZK_VENDOR_SLOT(SetupDefaultsProtocol, LoadCustomDefaults, 1);
ZK_VENDOR_SLOT(SetupDefaultsProtocol, CustomDefaultsSaved, 2);
ZK_VENDOR_SLOT(SetupDefaultsProtocol, RestoreSecurityDefaults, 3);

// TRUE: the machine is to restart. SaveChanges takes the interface pointer,
// SaveChangesForRestart nothing.
struct SetupExitProtocol;
typedef BOOLEAN(EFIAPI* SETUP_SAVE_CHANGES)(SetupExitProtocol* This);
typedef BOOLEAN(EFIAPI* SETUP_SAVE_CHANGES_FOR_RESTART)();

struct SetupExitProtocol {
  SETUP_SAVE_CHANGES SaveChanges;
  SETUP_SAVE_CHANGES_FOR_RESTART SaveChangesForRestart;
};
ZK_VENDOR_SLOT(SetupExitProtocol, SaveChanges, 0);
ZK_VENDOR_SLOT(SetupExitProtocol, SaveChangesForRestart, 1);

// Its status is handed to the form browser.
typedef EFI_STATUS(EFIAPI* LOCAL_MEDIA_START_UPDATE)();

struct LocalMediaUpdateProtocol {
  LOCAL_MEDIA_START_UPDATE StartUpdate;
};
ZK_VENDOR_SLOT(LocalMediaUpdateProtocol, StartUpdate, 0);
