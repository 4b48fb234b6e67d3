// The firmware's download service and its numbered options.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gRecoveryDownloadProtocolGuid = {
    0x53CBAB05, 0xDEE2, 0x47AB, {0xAA, 0x57, 0xA8, 0xC8, 0x5A, 0xE8, 0x0D, 0x60}};

// Options (SetOption / GetOption). Text options are ASCII; GetOption returns a new pool
// string for them that the caller frees.
#define DOWNLOAD_OPTION_EXPECTED_SIZE 4u     // UINT64, size of the next download
#define DOWNLOAD_OPTION_DNS_SERVERS 7u       // text: "a.b.c.d" or "a.b.c.d,e.f.g.h"
#define DOWNLOAD_OPTION_KEEP_DNS 19u         // UINT8: not 0 leaves the DNS servers alone
#define DOWNLOAD_OPTION_STATIC_ADDRESS 20u   // text, dotted quad
#define DOWNLOAD_OPTION_STATIC_MASK 21u      // text, dotted quad
#define DOWNLOAD_OPTION_STATIC_GATEWAY 22u   // text, dotted quad
#define DOWNLOAD_OPTION_ADDRESSING_MODE 23u  // UINT8: 0 DHCP, 1 options 20-22, else settings store

// Statuses of the service's own family have bits 63, 62 and 16 set.
#define DOWNLOAD_STATUS_FAMILY 0xC000000000010000ull

// Done/Total of the resource delivered; Done == Total marks the end.
typedef VOID(EFIAPI* ProgressCallback)(UINT64 Total, UINT64 Done);

struct RecoveryDownloadProtocol;
// No interface argument: a new pool UCS-2 text for a status of the service's family.
typedef EFI_STATUS(EFIAPI* DOWNLOAD_GET_STATUS_TEXT)(EFI_STATUS Status, CHAR16** Text);
// Fetches the whole resource into a new pool buffer (*Buffer, caller frees). Size is in/out.
// The URL may carry credentials and is never to be shown or recorded.
typedef EFI_STATUS(EFIAPI* DOWNLOAD_DOWNLOAD)(RecoveryDownloadProtocol* This, const CHAR8* Url, VOID** Buffer,
                                              UINT64* Size, ProgressCallback Progress);
typedef EFI_STATUS(EFIAPI* DOWNLOAD_SET_OPTION)(RecoveryDownloadProtocol* This, UINTN Option, const VOID* Data);
// EFI_NOT_FOUND when the option has no value.
typedef EFI_STATUS(EFIAPI* DOWNLOAD_GET_OPTION)(RecoveryDownloadProtocol* This, UINTN Option, VOID* Value);

struct RecoveryDownloadProtocol {
  DOWNLOAD_GET_STATUS_TEXT GetStatusText;
  ZK_RESERVED_SLOT Reserved1;
  DOWNLOAD_DOWNLOAD Download;
  ZK_RESERVED_SLOT Reserved3;
  ZK_RESERVED_SLOT Reserved4;
  ZK_RESERVED_SLOT Reserved5;
  DOWNLOAD_SET_OPTION SetOption;
  DOWNLOAD_GET_OPTION GetOption;
};
ZK_VENDOR_SLOT(RecoveryDownloadProtocol, GetStatusText, 0);
ZK_VENDOR_SLOT(RecoveryDownloadProtocol, Download, 2);
ZK_VENDOR_SLOT(RecoveryDownloadProtocol, SetOption, 6);
ZK_VENDOR_SLOT(RecoveryDownloadProtocol, GetOption, 7);
