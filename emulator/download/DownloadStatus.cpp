/*
 * Maps the transfer statuses to fixed English sentences, which GetStatusText widens to UTF-16 for
 * its caller, so they must stay plain ASCII.
 */
#include "emulator/download/DownloadStatus.h"

namespace zkemu {

const char* TransferStatusText(EFI_STATUS status) {
  switch (status) {
    case kDownloadConnectionRefused:
      return "The server refused the connection.";
    case kDownloadNameNotResolved:
      return "The server name could not be resolved.";
    case kDownloadNotFound:
      return "The file was not found on the server (HTTP 404).";
    case kDownloadHttpError:
      return "The server answered with an HTTP error.";
    case kDownloadTimeout:
      return "The server stopped sending data.";
    case kDownloadSizeMismatch:
      return "The file does not have the expected size.";
    case kDownloadTlsFailure:
      return "The secure connection to the server failed.";
    case kDownloadTransferFailed:
      return "The connection was lost during the download.";
    case kDownloadBadUrl:
      return "The download address is not valid.";
    case kDownloadAccessDenied:
      return "The server refused the user name or password.";
    default:
      // Tells the caller that the status is not one of these, so it can look for the text
      // elsewhere; DoStatusText then asks DownloadStatusText.
      return nullptr;
  }
}

}  // namespace zkemu
