/*
 * Turns dotted-quad text into addresses, checks a fixed IPv4 configuration and prints DNS servers
 * as text. The functions keep no state, and the subnet checks work on addresses converted to
 * 32-bit integers.
 */
#include "recovery/network/AddressRules.h"

#include "platform/lib/Print.h"

namespace zk::recovery {
namespace {

// The first byte becomes the highest, so masks and host parts can be handled with plain integer
// arithmetic.
UINT32 Value(const EFI_IPv4_ADDRESS& a) {
  return (static_cast<UINT32>(a.Addr[0]) << 24) | (static_cast<UINT32>(a.Addr[1]) << 16) |
         (static_cast<UINT32>(a.Addr[2]) << 8) | a.Addr[3];
}

// Reads 1 to 3 decimal digits at *text, at most max.
bool ReadNumber(const CHAR8** text, UINT32 max, UINT32* value) {
  UINT32 v = 0;
  UINTN digits = 0;
  while (**text >= '0' && **text <= '9') {
    // Stopping at the fourth digit keeps v at 999 or less, so it cannot overflow; "0255" is
    // refused, while "007" reads as 7.
    if (++digits > 3) {
      return false;
    }
    v = v * 10 + static_cast<UINT32>(**text - '0');
    ++*text;
  }
  if (digits == 0 || v > max) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseDottedQuad(const CHAR8* text, EFI_IPv4_ADDRESS* address) {
  if (text == nullptr || address == nullptr) {
    return false;
  }
  // Filled aside, so *address is unchanged when parsing fails.
  EFI_IPv4_ADDRESS parsed{};
  for (UINTN i = 0; i < 4; ++i) {
    if (i != 0 && *text++ != '.') {
      return false;
    }
    UINT32 part = 0;
    if (!ReadNumber(&text, 255, &part)) {
      return false;
    }
    parsed.Addr[i] = static_cast<UINT8>(part);
  }
  if (*text == '/') {
    ++text;
    UINT32 prefix = 0;
    if (!ReadNumber(&text, 32, &prefix)) {
      return false;
    }
  }
  if (*text != '\0') {
    return false;
  }
  *address = parsed;
  return true;
}

EFI_STATUS CheckFixedAddresses(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask,
                               const EFI_IPv4_ADDRESS& gateway) {
  const UINT32 m = Value(mask);
  const UINT32 hostBits = ~m;
  // Contiguous: the zero-bits of the mask are one run at the low end.
  if (m == 0 || m == 0xFFFFFFFFu || (hostBits & (hostBits + 1)) != 0) {
    return DownloadErrBadMask;
  }
  const UINT32 addressHost = Value(address) & hostBits;
  if (addressHost == 0 || addressHost == hostBits) {
    return DownloadErrAddressNotHost;
  }
  const UINT32 gatewayHost = Value(gateway) & hostBits;
  if (gatewayHost == 0 || gatewayHost == hostBits) {
    return DownloadErrGatewayNotHost;
  }
  if ((Value(gateway) & m) != (Value(address) & m)) {
    return DownloadErrGatewayOutsideSubnet;
  }
  return EFI_SUCCESS;
}

// The longest pair takes 15 + 1 + 15 characters and a terminator, exactly 32.
void FormatDnsServers(const EFI_IPv4_ADDRESS& first, UINT8 hasSecond, const EFI_IPv4_ADDRESS& second,
                      CHAR8 (&text)[kDnsServersTextSize]) {
  const UINT8* a = first.Addr;
  const UINT8* b = second.Addr;
  if (hasSecond != 0) {
    AsciiSPrint(text, sizeof text, "%d.%d.%d.%d,%d.%d.%d.%d", a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
  } else {
    AsciiSPrint(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  }
}

}  // namespace zk::recovery
