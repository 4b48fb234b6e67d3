// One whole-resource transfer over http, https or ftp on libcurl, with the service's statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"

namespace zkemu {

struct TransferSettings {
  std::string caFile;            // PEM certificates trusted for https besides the system's; "" none
  long connectTimeoutMs = 10000;
  long stallTimeoutMs = 30000;   // no byte for this long: a timeout
  uint64_t expectedSize = 0;     // 0: unknown; otherwise a larger body is refused
};

// Where the body goes. Reserve is called once the size is known (declared by the server or
// expected); Append takes each piece as it arrives. A false return ends the transfer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool Reserve(uint64_t size) = 0;
  virtual bool Append(const uint8_t* data, size_t size) = 0;
  virtual uint64_t Size() const = 0;
};

struct TransferResult {
  EFI_STATUS status = EFI_SUCCESS;
  std::string detail;  // why, for the trace (no URL, no credentials)
};

// progress(total, done) runs for every piece of the body as it arrives (total: the declared or
// expected size, 0 when neither is known).
TransferResult Transfer(const std::string& url, const TransferSettings& settings, BodySink& sink,
                        const std::function<void(uint64_t total, uint64_t done)>& progress);

}  // namespace zkemu
