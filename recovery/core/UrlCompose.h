// Composition of the download URL with its embedded credentials: functions that call no
// service.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Bytes needed for the composed URL of url, user and password, NUL included. Every credential
// character may become a three-character percent escape.
UINTN ComposedUrlCapacity(const CHAR8* url, const CHAR8* user, const CHAR8* password);

// Writes scheme, then "user:password@" when user is non-empty (the password part only when it
// is non-empty), then the rest of url. Credential characters outside the unreserved set
// (letters, digits, "-", ".", "_", "~") are percent-encoded, so that neither can change the
// host or path the credentials are sent to.
//   EFI_UNSUPPORTED        url does not start with "https://", "http://" or "ftp://"
//                          (case-sensitive); dest is left empty
//   EFI_BUFFER_TOO_SMALL   dest cannot hold the result (capacity above is always enough)
//   EFI_INVALID_PARAMETER  a null argument
EFI_STATUS ComposeUrlText(const CHAR8* url, const CHAR8* user, const CHAR8* password, CHAR8* dest, UINTN destSize);

// Appends text to dest at *used with every character outside the unreserved set as %XX.
bool AppendPercentEncoded(CHAR8* dest, UINTN destSize, UINTN* used, const CHAR8* text);

}  // namespace zk::recovery
