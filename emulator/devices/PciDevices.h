// PCI devices of the machine: each a handle with PCI I/O and the device path
// PciRoot(0)/Pci(device,function). Configuration space is 256 bytes: vendor and device
// identifiers at 0, the class code at 9 (programming interface, subclass, base class), the rest
// as the scenario gives it. Only configuration reads and writes are served; the memory, I/O and
// DMA functions answer EFI_UNSUPPORTED, since nothing here drives real hardware.
//
//   services:
//     pci:
//       - {device: 0x14, function: 0, vendor: 0x8086, product: 0xA0ED, class: [0x0C, 0x03, 0x30]}
//       - {device: 0x1F, function: 3, class: [0x04, 0x03, 0x00], config: {hex: "..."}}   # bytes from 0
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/protocol/PciIo.h"

namespace zkemu {

struct PciDeviceDescription {
  uint8_t device = 0;
  uint8_t function = 0;
  std::array<uint8_t, 256> config{};
};

class PciDevice {
 public:
  static constexpr uint64_t kSignature = 0x4F4943504D454B5AULL;  // "ZKEMPCIO"
  PciDevice(Machine& machine, const PciDeviceDescription& description);
  EFI_STATUS Install();
  EFI_HANDLE handle() const { return handle_; }
  const PciDeviceDescription& description() const { return description_; }
  const std::vector<uint8_t>& devicePath() const { return path_; }
  bool IsUsbHostController() const { return description_.config[11] == 0x0C && description_.config[10] == 0x03; }

  EFI_STATUS ConfigAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void* buffer);

 private:
  Machine& machine_;
  PciDeviceDescription description_;
  std::vector<uint8_t> path_;
  InterfaceBlock<PciDevice, EFI_PCI_IO_PROTOCOL> pci_{};
  EFI_HANDLE handle_ = nullptr;
};

class PciDevicesService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  void EndBoot(Machine&) override { devices_.clear(); }
  void Add(const PciDeviceDescription& description) { descriptions_.push_back(description); }

 private:
  std::vector<PciDeviceDescription> descriptions_;
  std::vector<std::unique_ptr<PciDevice>> devices_;
};

}  // namespace zkemu
