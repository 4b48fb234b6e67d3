// The SMM-side recovery handler: hands out the request token, authorizes requests and takes
// note of the start, cancellation and end of a recovery. Every message is recorded with its
// decoded record (the request data only as "token", "zero" or "other").
//
// Settings (services: recovery-notify-handler:):
//   seed: 1                       generator of the 32-byte token (a new token every boot)
//   token-reply-length: 39        the reply length of NotifyGetToken (also stated when it is
//                                 answered EFI_BUFFER_TOO_SMALL)
//   status: {authorize: EFI_ACCESS_DENIED, started: ..., cancelled: ..., finished: ...,
//            get-token: ...}      the handler's answer per message (default success)
//   reset-demand: [authorize]     messages answered with a reset demand (byte 37)
//   authorize-types: [1, 3]       the request types NotifyAuthorize accepts (default: all)
//   require-token: false          NotifyAuthorize accepts only requests carrying the token
//   A refused authorization is answered EFI_ACCESS_DENIED.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

#include "emulator/core/Service.h"
#include "platform/uefi/Base.h"

namespace zkemu {

class RecoveryNotifyHandlerService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;

  const std::array<uint8_t, 32>& Token() const { return token_; }

 private:
  void Handle(uint8_t* message, size_t length);

  Machine* machine_ = nullptr;
  std::mt19937_64 generator_{1};
  std::array<uint8_t, 32> token_{};
  uint32_t replyLength_ = 39;
  std::map<uint8_t, EFI_STATUS> status_;
  std::set<uint8_t> resetDemand_;
  std::set<uint8_t> authorizeTypes_;  // empty: every type
  bool requireToken_ = false;
};

}  // namespace zkemu
