// The recovery driver's own request protocol, called by other firmware drivers, and the
// marker that says a recovery has already been taken up in this boot.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gRecoveryRequestProtocolGuid = {
    0x427C9B9E, 0x1470, 0x4251, {0x85, 0x56, 0xB2, 0x3F, 0x55, 0x20, 0xB5, 0x74}};
inline constexpr EFI_GUID gRecoveryPendingMarkerGuid = {
    0x43B3C11F, 0x2B67, 0x4261, {0xAE, 0x45, 0x7B, 0x81, 0xD2, 0x31, 0x00, 0x67}};

// Request types, carried by requests, OsRecoveryPendingTrigger and notification records.
#define RECOVERY_REQUEST_USER 1u
#define RECOVERY_REQUEST_BOOT_FAILURE 2u
#define RECOVERY_REQUEST_APPLICATION 3u
#define RECOVERY_REQUEST_RUNTIME_PROTECTION 4u

// Request data is 32 bytes forwarded unchanged, or NULL.
#define RECOVERY_REQUEST_DATA_SIZE 32u

typedef EFI_STATUS(EFIAPI* RECOVERY_REQUEST_RECOVERY)(UINT32 RequestType, const VOID* RequestData);
// Variant 0 or 1 selects the notice's wording.
typedef EFI_STATUS(EFIAPI* RECOVERY_REPORT_NO_UEFI_BOOT_OPTION)(UINT32 Variant);

struct RecoveryRequestProtocol {
  RECOVERY_REQUEST_RECOVERY RequestRecovery;
  RECOVERY_REPORT_NO_UEFI_BOOT_OPTION ReportNoUefiBootOption;
};
ZK_VENDOR_SLOT(RecoveryRequestProtocol, RequestRecovery, 0);
ZK_VENDOR_SLOT(RecoveryRequestProtocol, ReportNoUefiBootOption, 1);
static_assert(sizeof(RecoveryRequestProtocol) == 16);
