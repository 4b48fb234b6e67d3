/*
 * Checks, stores and reads back one interface's IPv4 settings as raw Config2 data. Set validates
 * the caller's bytes against the current policy and writes settings_; Get turns the state back
 * into bytes. Current picks the static settings or the DHCP offer as the configuration in force,
 * and Get and Describe both start from it, so they agree. The static policy must be in place
 * before an address, gateway or DNS server is accepted. A refused Set leaves settings_ as it was.
 */
#include "emulator/network/Ip4Config.h"

#include <cstdio>
#include <cstring>

namespace zkemu {
namespace {

Ip4 FromValue(uint32_t v) {
  return Ip4{
      {static_cast<UINT8>(v >> 24), static_cast<UINT8>(v >> 16), static_cast<UINT8>(v >> 8), static_cast<UINT8>(v)}};
}

bool ContiguousMask(uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

// A host address as the platform driver accepts it: not 0, not multicast or reserved, and not
// the network or broadcast address of its subnet (a /31 or /32 has neither).
bool IsUnicast(uint32_t address, uint32_t mask) {
  if (address == 0 || address >= 0xE0000000u) {
    return false;
  }
  const uint32_t host = address & ~mask;
  return mask >= 0xFFFFFFFEu || (host != 0 && host != ~mask);
}

// The division drops leftover bytes, so Set refuses a size that is not a whole number of addresses
// before calling.
std::vector<Ip4> ReadList(UINTN size, const void* data) {
  std::vector<Ip4> out(size / sizeof(Ip4));
  if (!out.empty()) {
    std::memcpy(out.data(), data, out.size() * sizeof(Ip4));
  }
  return out;
}

void PutList(const std::vector<Ip4>& list, std::vector<uint8_t>* bytes) {
  bytes->resize(list.size() * sizeof(Ip4));
  if (!list.empty()) {
    std::memcpy(bytes->data(), list.data(), bytes->size());
  }
}

bool SameList(const std::vector<Ip4>& a, const std::vector<Ip4>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Ip4)) == 0);
}

std::string ListText(const std::vector<Ip4>& list) {
  if (list.empty()) {
    return "none";
  }
  std::string out;
  for (const Ip4& a : list) {
    out += (out.empty() ? "" : ",") + FormatIp4(a);
  }
  return out;
}

}  // namespace

std::optional<Ip4> ParseIp4(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255) {
    return std::nullopt;
  }
  return Ip4{{static_cast<UINT8>(a), static_cast<UINT8>(b), static_cast<UINT8>(c), static_cast<UINT8>(d)}};
}

std::string FormatIp4(const Ip4& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a.Addr[0], a.Addr[1], a.Addr[2], a.Addr[3]);
  return text;
}

EFI_STATUS Ip4Config::Set(EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, const void* data, bool* changed) {
  *changed = false;
  // Pointer and size must agree: null with 0 means clear, a pointer with a size means set, and a
  // mix is refused.
  if ((data == nullptr) != (size == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool isStatic = settings_.policy == Ip4Config2PolicyStatic;
  switch (type) {
    case Ip4Config2DataTypePolicy: {
      if (size != sizeof(UINT32)) {
        return size == 0 ? EFI_INVALID_PARAMETER : EFI_BAD_BUFFER_SIZE;
      }
      UINT32 policy = 0;
      std::memcpy(&policy, data, sizeof policy);
      if (policy >= Ip4Config2PolicyMax) {
        return EFI_INVALID_PARAMETER;
      }
      if (policy == settings_.policy) {
        return EFI_SUCCESS;
      }
      // Leaving the static policy drops every static setting with it.
      if (policy == Ip4Config2PolicyDhcp) {
        settings_.manual.reset();
        settings_.gateways.clear();
        settings_.dns.clear();
      }
      settings_.policy = static_cast<EFI_IP4_CONFIG2_POLICY>(policy);
      *changed = true;
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeManualAddress: {
      if (!isStatic) {
        return EFI_WRITE_PROTECTED;
      }
      if (size == 0) {
        *changed = settings_.manual.has_value();
        settings_.manual.reset();
        return EFI_SUCCESS;
      }
      if (size != sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)) {
        return EFI_BAD_BUFFER_SIZE;
      }
      EFI_IP4_CONFIG2_MANUAL_ADDRESS manual{};
      std::memcpy(&manual, data, sizeof manual);
      const uint32_t mask = Ip4Value(manual.SubnetMask);
      if (!ContiguousMask(mask) || !IsUnicast(Ip4Value(manual.Address), mask)) {
        return EFI_INVALID_PARAMETER;
      }
      if (settings_.manual && settings_.manual->Address == manual.Address &&
          settings_.manual->SubnetMask == manual.SubnetMask) {
        return EFI_SUCCESS;
      }
      settings_.manual = manual;
      *changed = true;
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeGateway:
    case Ip4Config2DataTypeDnsServer: {
      if (!isStatic) {
        return EFI_WRITE_PROTECTED;
      }
      if (size % sizeof(Ip4) != 0) {
        return EFI_BAD_BUFFER_SIZE;
      }
      const std::vector<Ip4> list = ReadList(size, data);
      // Without a manual address the mask is 0, so the subnet test refuses nothing that the tests
      // on the address itself let through.
      const uint32_t mask = settings_.manual ? Ip4Value(settings_.manual->SubnetMask) : 0;
      for (const Ip4& a : list) {
        if (type == Ip4Config2DataTypeGateway ? !IsUnicast(Ip4Value(a), mask) : !IsUnicast(Ip4Value(a), 0)) {
          return EFI_INVALID_PARAMETER;
        }
      }
      std::vector<Ip4>& target = type == Ip4Config2DataTypeGateway ? settings_.gateways : settings_.dns;
      // An empty list clears the target, which counts as a change only if something was there.
      if (SameList(target, list)) {
        return EFI_SUCCESS;
      }
      target = list;
      *changed = true;
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeInterfaceInfo:
      return EFI_WRITE_PROTECTED;
    default:
      return EFI_UNSUPPORTED;
  }
}

// Static settings apply whether or not the link is up; without a manual address they leave address
// and mask at 0.0.0.0. Under DHCP everything stays empty until the link is up and an offer is set.
Ip4Config::InForce Ip4Config::Current(bool linkUp) const {
  InForce out;
  if (settings_.policy == Ip4Config2PolicyStatic) {
    if (settings_.manual) {
      out.address = settings_.manual->Address;
      out.mask = settings_.manual->SubnetMask;
    }
    out.gateways = settings_.gateways;
    out.dns = settings_.dns;
  } else if (linkUp && dhcp_) {
    out.address = dhcp_->address;
    out.mask = dhcp_->mask;
    out.gateways = dhcp_->gateways;
    out.dns = dhcp_->dns;
  }
  return out;
}

EFI_STATUS Ip4Config::Get(EFI_IP4_CONFIG2_DATA_TYPE type, bool linkUp, const std::u16string& name, const uint8_t* mac,
                          std::vector<uint8_t>* bytes) const {
  const InForce now = Current(linkUp);
  bytes->clear();
  switch (type) {
    case Ip4Config2DataTypeInterfaceInfo: {
      EFI_IP4_CONFIG2_INTERFACE_INFO info{};
      // Stopping one short of the array keeps its last element zero, so a long name is cut but
      // stays terminated.
      for (size_t i = 0; i < name.size() && i + 1 < EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE; ++i) {
        info.Name[i] = name[i];
      }
      info.IfType = 1;  // Ethernet
      info.HwAddressSize = 6;
      std::memcpy(info.HwAddress.Addr, mac, 6);
      info.StationAddress = now.address;
      info.SubnetMask = now.mask;
      std::vector<EFI_IP4_ROUTE_TABLE> routes;
      if (Ip4Value(now.address) != 0) {
        routes.push_back({FromValue(Ip4Value(now.address) & Ip4Value(now.mask)), now.mask, {}});
        if (!now.gateways.empty()) {
          routes.push_back({{}, {}, now.gateways.front()});
        }
      }
      info.RouteTableSize = static_cast<UINT32>(routes.size());
      bytes->resize(sizeof info + routes.size() * sizeof(EFI_IP4_ROUTE_TABLE));
      std::memcpy(bytes->data(), &info, sizeof info);
      if (!routes.empty()) {
        std::memcpy(bytes->data() + sizeof info, routes.data(), routes.size() * sizeof(EFI_IP4_ROUTE_TABLE));
      }
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypePolicy: {
      const UINT32 policy = settings_.policy;
      bytes->resize(sizeof policy);
      std::memcpy(bytes->data(), &policy, sizeof policy);
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeManualAddress:
      // This is the configured record, not the address in force. Set drops it on the change to
      // DHCP, so an address from DHCP is visible only through the interface information.
      if (!settings_.manual) {
        return EFI_NOT_FOUND;
      }
      bytes->resize(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS));
      std::memcpy(bytes->data(), &*settings_.manual, bytes->size());
      return EFI_SUCCESS;
    case Ip4Config2DataTypeGateway:
    case Ip4Config2DataTypeDnsServer: {
      // Taken from the configuration in force, so what DHCP handed out is reported too.
      const std::vector<Ip4>& list = type == Ip4Config2DataTypeGateway ? now.gateways : now.dns;
      if (list.empty()) {
        return EFI_NOT_FOUND;
      }
      PutList(list, bytes);
      return EFI_SUCCESS;
    }
    default:
      // The client ID is a known type without a value, hence missing rather than unsupported.
      return type == Ip4Config2DataTypeClientId ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
  }
}

std::string Ip4Config::Describe(bool linkUp) const {
  const InForce now = Current(linkUp);
  return std::string(settings_.policy == Ip4Config2PolicyStatic ? "static" : "DHCP") + ", " + FormatIp4(now.address) +
         "/" + FormatIp4(now.mask) + ", gateway " + ListText(now.gateways) + ", DNS " + ListText(now.dns);
}

}  // namespace zkemu
