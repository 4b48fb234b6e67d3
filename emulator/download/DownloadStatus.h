// The download service's own statuses (bits 63, 62 and 16 set) and their texts, which the
// driver's error screen asks for through GetStatusText.
#pragma once

#include <cstdint>

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zkemu {

inline constexpr EFI_STATUS kDownloadConnectionRefused = ZK_DOWNLOAD_STATUS(0x0001);
inline constexpr EFI_STATUS kDownloadNameNotResolved = ZK_DOWNLOAD_STATUS(0x0002);
inline constexpr EFI_STATUS kDownloadNotFound = ZK_DOWNLOAD_STATUS(0x0003);  // HTTP 404, FTP 550
inline constexpr EFI_STATUS kDownloadHttpError = ZK_DOWNLOAD_STATUS(0x0004);
inline constexpr EFI_STATUS kDownloadTimeout = ZK_DOWNLOAD_STATUS(0x0005);
inline constexpr EFI_STATUS kDownloadSizeMismatch = ZK_DOWNLOAD_STATUS(0x0006);
inline constexpr EFI_STATUS kDownloadTlsFailure = ZK_DOWNLOAD_STATUS(0x0007);
inline constexpr EFI_STATUS kDownloadTransferFailed = ZK_DOWNLOAD_STATUS(0x0008);  // closed mid-body...
inline constexpr EFI_STATUS kDownloadBadUrl = ZK_DOWNLOAD_STATUS(0x0009);
inline constexpr EFI_STATUS kDownloadAccessDenied = ZK_DOWNLOAD_STATUS(0x000A);  // HTTP 401/403, FTP 530

// The English text of one of the statuses above, or nullptr.
const char* TransferStatusText(EFI_STATUS status);

}  // namespace zkemu
