// The pure rules of the recovery's IPv4 settings: dotted quads as the download service's options
// hold them, the checks of a fixed address, mask and gateway, and the DNS-server text handed to
// the download service. No service is called.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/NetworkTypes.h"
#include "platform/uefi/Status.h"

namespace zk::recovery {

// Four decimal numbers 0 to 255 separated by '.', optionally followed by '/' and a prefix length
// of at most 32, which is read and not used. Nothing else may follow. false for anything else
// (null, empty parts, signs, spaces, a number above 255).
bool ParseDottedQuad(const CHAR8* text, EFI_IPv4_ADDRESS* address);

// The checks of fixed settings, in this order (bytes in network order):
//   DownloadErrBadMask               mask 0.0.0.0, 255.255.255.255 or not one-bits then zero-bits
//   DownloadErrAddressNotHost        the address is its subnet's network or broadcast address
//   DownloadErrGatewayNotHost        the gateway is its subnet's network or broadcast address
//   DownloadErrGatewayOutsideSubnet  the gateway is not in the address's subnet
// EFI_SUCCESS when all pass.
EFI_STATUS CheckFixedAddresses(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask,
                               const EFI_IPv4_ADDRESS& gateway);

// "a.b.c.d" or "a.b.c.d,e.f.g.h" (the second when hasSecond is not 0) into text, which holds the
// longest pair and its terminator.
inline constexpr UINTN kDnsServersTextSize = 32;
void FormatDnsServers(const EFI_IPv4_ADDRESS& first, UINT8 hasSecond, const EFI_IPv4_ADDRESS& second,
                      CHAR8 (&text)[kDnsServersTextSize]);

}  // namespace zk::recovery
