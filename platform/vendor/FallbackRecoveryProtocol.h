// The fallback recovery provider and the recovery cancel service. Neither takes an interface
// argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gFallbackRecoveryProtocolGuid = {
    0x1C415059, 0xB666, 0x4A24, {0xA3, 0xB2, 0xA9, 0x0E, 0x09, 0xEA, 0x3A, 0x66}};
inline constexpr EFI_GUID gRecoveryCancelProtocolGuid = {
    0xA930F125, 0xC24E, 0x4E80, {0xAB, 0x2A, 0x10, 0x9C, 0x7F, 0x9C, 0x19, 0x53}};

// EFI_SUCCESS: the recovery was handled (the caller then resets); EFI_NOT_FOUND: nothing to
// recover with. RequestData is 32 bytes or NULL.
typedef EFI_STATUS(EFIAPI* FALLBACK_RECOVERY_LAUNCH)(UINT32 RequestType, const VOID* RequestData);

struct FallbackRecoveryProtocol {
  FALLBACK_RECOVERY_LAUNCH Launch;
};
ZK_VENDOR_SLOT(FallbackRecoveryProtocol, Launch, 0);

// Success lets the cancel of a declined recovery proceed.
typedef EFI_STATUS(EFIAPI* RECOVERY_CANCEL)();

struct RecoveryCancelProtocol {
  ZK_RESERVED_SLOT Reserved0;
  ZK_RESERVED_SLOT Reserved1;
  ZK_RESERVED_SLOT Reserved2;
  ZK_RESERVED_SLOT Reserved3;
  RECOVERY_CANCEL Cancel;
};
ZK_VENDOR_SLOT(RecoveryCancelProtocol, Cancel, 4);
