// One interface's IPv4 configuration as the platform's IPv4 Config2 driver keeps it (UEFI 2.x
// section 28.5): the policy, the manual address, gateways and DNS servers, the addresses in
// force, and the rules by which SetData accepts or refuses a change. The settings are kept in the
// platform's store, so they outlive a reset; what DHCP hands out does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/Ip4Config2.h"

namespace zkemu {

using Ip4 = EFI_IPv4_ADDRESS;

// "a.b.c.d" for the scenario and the trace.
std::optional<Ip4> ParseIp4(const std::string& text);
std::string FormatIp4(const Ip4& address);
inline uint32_t Ip4Value(const Ip4& a) {
  return (uint32_t{a.Addr[0]} << 24) | (uint32_t{a.Addr[1]} << 16) | (uint32_t{a.Addr[2]} << 8) | a.Addr[3];
}
inline bool operator==(const Ip4& a, const Ip4& b) { return Ip4Value(a) == Ip4Value(b); }

// What a DHCP server on the interface's link hands out.
struct DhcpOffer {
  Ip4 address{};
  Ip4 mask{};
  std::vector<Ip4> gateways;
  std::vector<Ip4> dns;
};

struct Ip4Settings {
  EFI_IP4_CONFIG2_POLICY policy = Ip4Config2PolicyDhcp;
  std::optional<EFI_IP4_CONFIG2_MANUAL_ADDRESS> manual;
  std::vector<Ip4> gateways;  // static settings only
  std::vector<Ip4> dns;
};

class Ip4Config {
 public:
  Ip4Config() = default;
  explicit Ip4Config(Ip4Settings settings) : settings_(std::move(settings)) {}

  const Ip4Settings& settings() const { return settings_; }

  // The link's DHCP server (none: DHCP never completes) and whether the link is up now.
  void SetDhcp(std::optional<DhcpOffer> offer) { dhcp_ = std::move(offer); }

  // SetData of one data type. *changed tells whether the data changed (its events fire then);
  // the same data again is accepted without a change, as the platform driver does.
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, const void* data, bool* changed);

  // The bytes GetData hands out for a type; EFI_NOT_FOUND when the data has no value.
  // linkUp: whether DHCP can have completed. The interface information's route table is laid
  // out after the record, its pointer set by the caller once the bytes are in place.
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE type, bool linkUp, const std::u16string& name, const uint8_t* mac,
                 std::vector<uint8_t>* bytes) const;

  // The station address and mask in force, the gateways and the DNS servers.
  struct InForce {
    Ip4 address{};
    Ip4 mask{};
    std::vector<Ip4> gateways;
    std::vector<Ip4> dns;
  };
  InForce Current(bool linkUp) const;
  // "DHCP, 192.168.1.10/255.255.255.0, gateway 192.168.1.1, DNS 10.0.0.1"
  std::string Describe(bool linkUp) const;

 private:
  Ip4Settings settings_;
  std::optional<DhcpOffer> dhcp_;
};

}  // namespace zkemu
