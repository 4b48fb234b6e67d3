// The platform settings provider: download and agent settings, trigger and configuration
// flags. Its functions take no interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gRecoverySettingsProtocolGuid = {
    0xC77043D6, 0x1D67, 0x49CB, {0x9C, 0x27, 0x0F, 0x88, 0x1D, 0xCB, 0xD4, 0x45}};

#define RECOVERY_SIGNING_KEY_SIZE 256u

// Filled by the provider into a zeroed record the caller owns. The three strings are pool
// UCS-2 strings the provider allocates and the caller frees; the password is a secret.
struct EFI_PACKED RecoverySettings {
  UINT8 Reserved0[2];
  UINT8 SigningKey[RECOVERY_SIGNING_KEY_SIZE];
  UINT8 Reserved1[6];
  CHAR16* UserName;
  UINT8 Reserved2[8];
  CHAR16* Password;
  UINT8 Reserved3[8];
  CHAR16* Url;
  UINT8 Reserved4[16];
};
static_assert(sizeof(RecoverySettings) == 320);
static_assert(EFI_OFFSET_OF(RecoverySettings, SigningKey) == 2);
static_assert(EFI_OFFSET_OF(RecoverySettings, UserName) == 264);
static_assert(EFI_OFFSET_OF(RecoverySettings, Password) == 280);
static_assert(EFI_OFFSET_OF(RecoverySettings, Url) == 296);

// The 8-byte block of GetTriggerFlags and GetConfigFlags, zeroed by the caller.
struct EFI_PACKED RecoveryFlagsBlock {
  UINT8 Bits[4];  // GetConfigFlags: flag bits in bytes 0 and 1
  UINT32 Flags;   // OsRecoveryTriggerFlags / OsRecoveryConfigFlags
};
static_assert(sizeof(RecoveryFlagsBlock) == 8);
static_assert(EFI_OFFSET_OF(RecoveryFlagsBlock, Flags) == 4);

// Bits of the 16-bit value in bytes 0 and 1 of the GetConfigFlags block.
#define RECOVERY_CONFIG_WIRELESS_ALLOWED 0x0002u
#define RECOVERY_CONFIG_EMBEDDED_ALLOWED 0x0008u
#define RECOVERY_CONFIG_RUN_PREPARATION 0x0010u
#define RECOVERY_CONFIG_RETRY_DELAY_SHIFT 8u  // bits 8-11: retry delay in 5-minute units
#define RECOVERY_CONFIG_RETRY_DELAY_MASK 0x0F00u
#define RECOVERY_CONFIG_FAILURES_SHIFT 12u  // bits 12-14: allowed download failures
#define RECOVERY_CONFIG_FAILURES_MASK 0x7000u

typedef EFI_STATUS(EFIAPI* RECOVERY_GET_SETTINGS)(RecoverySettings* Settings);
typedef EFI_STATUS(EFIAPI* RECOVERY_GET_FLAGS)(RecoveryFlagsBlock* Block, UINTN BlockSize);

struct RecoverySettingsProtocol {
  RECOVERY_GET_SETTINGS GetDownloadSettings;
  RECOVERY_GET_SETTINGS GetAgentSettings;
  ZK_RESERVED_SLOT Reserved2;
  RECOVERY_GET_FLAGS GetTriggerFlags;
  RECOVERY_GET_FLAGS GetConfigFlags;
};
ZK_VENDOR_SLOT(RecoverySettingsProtocol, GetDownloadSettings, 0);
ZK_VENDOR_SLOT(RecoverySettingsProtocol, GetAgentSettings, 1);
ZK_VENDOR_SLOT(RecoverySettingsProtocol, GetTriggerFlags, 3);
ZK_VENDOR_SLOT(RecoverySettingsProtocol, GetConfigFlags, 4);
