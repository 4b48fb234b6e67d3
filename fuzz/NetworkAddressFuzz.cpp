// The download service's fixed-address options as the network preparation reads them: the input
// is split at NUL characters into the address, mask and gateway texts. A text that parses must
// read back the same from its own formatting, the checks must give one of their statuses, and
// settings that pass must be a contiguous mask with both hosts inside one subnet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "recovery/network/AddressRules.h"

namespace {

using namespace zk::recovery;

uint32_t Value(const EFI_IPv4_ADDRESS& a) {
  return (uint32_t{a.Addr[0]} << 24) | (uint32_t{a.Addr[1]} << 16) | (uint32_t{a.Addr[2]} << 8) | a.Addr[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(3);
  size_t field = 0;
  for (size_t i = 0; i < size && field < texts.size(); ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      texts[field].push_back(static_cast<char>(data[i]));
    }
  }
  EFI_IPv4_ADDRESS parsed[3] = {};
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!ParseDottedQuad(reinterpret_cast<const CHAR8*>(texts[i].c_str()), &parsed[i])) {
      parsed[i] = {};
      continue;
    }
    CHAR8 text[kDnsServersTextSize];
    FormatDnsServers(parsed[i], 0, parsed[i], text);
    EFI_IPv4_ADDRESS again{};
    zkfuzz::Require(ParseDottedQuad(text, &again) && Value(again) == Value(parsed[i]));
  }
  const EFI_STATUS status = CheckFixedAddresses(parsed[0], parsed[1], parsed[2]);
  zkfuzz::Require(status == EFI_SUCCESS || status == DownloadErrBadMask || status == DownloadErrAddressNotHost ||
                  status == DownloadErrGatewayNotHost || status == DownloadErrGatewayOutsideSubnet);
  if (status == EFI_SUCCESS) {
    const uint32_t mask = Value(parsed[1]);
    zkfuzz::Require(mask != 0 && (~mask & (~mask + 1)) == 0);
    zkfuzz::Require((Value(parsed[0]) & mask) == (Value(parsed[2]) & mask));
  }
  // The longest pair fits the text with its terminator.
  CHAR8 pair[kDnsServersTextSize];
  FormatDnsServers(parsed[0], 1, parsed[2], pair);
  EFI_IPv4_ADDRESS first{};
  const std::string both(reinterpret_cast<const char*>(pair));
  zkfuzz::Require(ParseDottedQuad(reinterpret_cast<const CHAR8*>(both.substr(0, both.find(',')).c_str()), &first) &&
                  Value(first) == Value(parsed[0]));
  return 0;
}
