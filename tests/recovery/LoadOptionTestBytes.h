// Builders for device paths and load option variables as raw bytes, so that a test states a
// variable the way it lies in the store.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/uefi/DevicePath.h"

namespace zktest {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Low byte first, whatever the byte order of the machine running the test: 0x1234 is stored as 34
// 12.
inline void AppendLe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void AppendLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// The length field counts the 4-byte header as well as the body, so the two body bytes of a PCI
// node give a length of 6, stored as 06 00. The field has 16 bits, which limits a body to 65531
// bytes.
inline Bytes Node(uint8_t type, uint8_t subType, const Bytes& body) {
  Bytes out{type, subType};
  AppendLe16(out, static_cast<uint16_t>(4 + body.size()));
  Append(out, body);
  return out;
}
inline Bytes PciNode(uint8_t device, uint8_t function) {
  // The node stores the function before the device, the reverse of the parameter order.
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}
inline Bytes AcpiNode() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
inline Bytes UsbNode(uint8_t port) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {port, 0}); }
inline Bytes UsbClassNode() {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x06, 0x50});
}
inline Bytes SataNode() { return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}); }
inline Bytes MacNode() {
  Bytes body(33, 0);
  body[0] = 0x02;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}
inline Bytes Ipv4Node() { return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0)); }
inline Bytes Ipv6Node() { return Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Bytes(56, 0)); }
inline Bytes FileNode(const std::u16string& name) {
  Bytes body;
  for (char16_t c : name) {
    AppendLe16(body, c);
  }
  // The terminating NUL is part of the node and counts in its length: the name "a" gives 4 body
  // bytes and a length of 8.
  AppendLe16(body, 0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
inline Bytes EndNode() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

// Nodes followed by the end node.
inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes& n : nodes) {
    Append(out, n);
  }
  // An empty list still yields a valid path, made of the 4-byte end node alone.
  Append(out, EndNode());
  return out;
}

inline constexpr uint32_t kTag = 0x5A4B5349;

// A load option variable: EFI_LOAD_OPTION, then the optional data, then (when withTrailer) the
// maker's flags and tag.
inline Bytes OptionBytes(uint32_t attributes, const std::u16string& description, const Bytes& path,
                         const Bytes& optionalData = {}, bool withTrailer = false, uint32_t flags = 0) {
  Bytes out;
  AppendLe32(out, attributes);
  // This length covers the path with its end node and nothing else. A reader finds the optional
  // data by skipping the description and then this many bytes, so whatever follows, the trailer
  // included, falls into the optional data.
  AppendLe16(out, static_cast<uint16_t>(path.size()));
  for (char16_t c : description) {
    AppendLe16(out, c);
  }
  AppendLe16(out, 0);
  Append(out, path);
  Append(out, optionalData);
  // The trailer takes 8 bytes, flags first, so the tag is the last four bytes of the variable.
  if (withTrailer) {
    AppendLe32(out, flags);
    AppendLe32(out, kTag);
  }
  return out;
}

// The result points into the vector's own storage. The vector must outlive it and must not grow
// meanwhile, so a temporary may be used only within the same full expression.
inline const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

}  // namespace zktest
