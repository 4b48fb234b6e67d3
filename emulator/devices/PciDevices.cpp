/*
 * Builds PCI devices from scenario settings and publishes each as a handle with a device path and
 * a PCI I/O table. Configure turns the settings into descriptions, and Install makes fresh devices
 * from those at each boot, so what a driver writes to configuration space lasts until the devices
 * are next rebuilt. Calls from drivers enter through free functions, which recover the device from
 * the table pointer and pass configuration accesses to one shared routine. The other table slots
 * hold stubs, so a driver finds a callable function in each.
 */
#include "emulator/devices/PciDevices.h"

#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/storage/BlockDevice.h"

namespace zkemu {
namespace {

// Recovers the device from the table address by way of the signature and owner stored around the
// table. The callers below turn a null result into EFI_INVALID_PARAMETER.
PciDevice* From(EFI_PCI_IO_PROTOCOL* table) { return ServiceFrom<PciDevice>(table, PciDevice::kSignature); }

// The FIFO and fill widths of the protocol fall into the default case. Their 0 makes ConfigAccess
// refuse them before it divides by the unit.
size_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    case EfiPciIoWidthUint64:
      return 8;
    default:
      return 0;
  }
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                             VOID* buffer) {
  PciDevice* device = From(self);
  return device == nullptr ? EFI_INVALID_PARAMETER : device->ConfigAccess(false, width, offset, count, buffer);
}
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                              VOID* buffer) {
  PciDevice* device = From(self);
  return device == nullptr ? EFI_INVALID_PARAMETER : device->ConfigAccess(true, width, offset, count, buffer);
}
EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AccessUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CopyUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                  UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*,
                                 EFI_PHYSICAL_ADDRESS*, VOID**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_IO_PROTOCOL*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AllocateUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID**, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreeUnsupported(EFI_PCI_IO_PROTOCOL*, UINTN, VOID*) { return EFI_UNSUPPORTED; }
// Memory and I/O accesses are refused, so there are no posted writes to wait for and success is
// the true answer.
EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL*) { return EFI_SUCCESS; }
// Segment and bus are fixed at 0, in line with the single root in the device path. The four
// outputs are checked together first, so a failing call writes none of them.
EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
  PciDevice* pci = From(self);
  if (pci == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *segment = 0;
  *bus = 0;
  *device = pci->description().device;
  *function = pci->description().function;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AttributesUnsupported(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64,
                                        UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetBarUnsupported(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetBarUnsupported(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

}  // namespace

PciDevice::PciDevice(Machine& machine, const PciDeviceDescription& description)
    : machine_(machine),
      description_(description),
      path_(devpath::Join(
          {devpath::AcpiRoot(), devpath::Pci(description.device, description.function), devpath::End()})) {
  // From depends on both fields, so they are set before Install can hand the table out.
  pci_.signature = kSignature;
  pci_.owner = this;
  EFI_PCI_IO_PROTOCOL& t = pci_.table;
  t.PollMem = PollUnsupported;
  t.PollIo = PollUnsupported;
  t.Mem = {AccessUnsupported, AccessUnsupported};
  t.Io = {AccessUnsupported, AccessUnsupported};
  t.Pci = {ConfigRead, ConfigWrite};
  t.CopyMem = CopyUnsupported;
  t.Map = MapUnsupported;
  t.Unmap = UnmapUnsupported;
  t.AllocateBuffer = AllocateUnsupported;
  t.FreeBuffer = FreeUnsupported;
  t.Flush = Flush;
  t.GetLocation = GetLocation;
  t.Attributes = AttributesUnsupported;
  t.GetBarAttributes = GetBarUnsupported;
  t.SetBarAttributes = SetBarUnsupported;
}

// handle_ starts null, so the first installation fills it in and the second adds PCI I/O to that
// same handle. A driver can then find the path and the protocol together.
EFI_STATUS PciDevice::Install() {
  EFI_STATUS status = machine_.InstallProtocol(&handle_, gEfiDevicePathProtocolGuid, path_.data());
  return EFI_ERROR(status) ? status : machine_.InstallProtocol(&handle_, gEfiPciIoProtocolGuid, &pci_.table);
}

// The limit on count is found by division, so a huge count cannot overflow a product. For 4-byte
// units at offset 252, (256 - 252) / 4 = 1, so count 1 is served and count 2 gets EFI_UNSUPPORTED.
// Offset 254 fails earlier, as it is not a multiple of 4.
EFI_STATUS PciDevice::ConfigAccess(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                                   void* buffer) {
  const size_t unit = WidthBytes(width);
  if (unit == 0 || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The access must lie within configuration space, as the PCI I/O specification requires.
  if (count == 0 || offset % unit != 0 || offset >= description_.config.size() ||
      count > (description_.config.size() - offset) / unit) {
    return EFI_UNSUPPORTED;
  }
  // A write lands in this device's own copy of the description, with no read-only registers.
  // IsUsbHostController reads the same bytes and so follows a changed class code.
  if (write) {
    std::memcpy(description_.config.data() + offset, buffer, unit * count);
  } else {
    std::memcpy(buffer, description_.config.data() + offset, unit * count);
  }
  return EFI_SUCCESS;
}

void PciDevicesService::Configure(const YAML::Node& settings) {
  if (!settings || settings.IsNull() || (settings.IsMap() && settings.size() == 0)) {
    return;
  }
  RequireSequence(settings, "pci");
  for (const YAML::Node& d : settings) {
    CheckKeys(d, {"device", "function", "vendor", "product", "class", "config"}, "a PCI device");
    RequireKeys(d, {"device"}, "a PCI device");
    PciDeviceDescription description;
    // The raw bytes go in first, so that the identifiers and class code below are laid over them.
    // A shorter list leaves the remaining bytes at 0.
    if (d["config"]) {
      const std::vector<uint8_t> bytes = ReadData(d["config"]);
      if (bytes.size() > description.config.size()) {
        FailAt(d["config"], "configuration space holds 256 bytes");
      }
      std::copy(bytes.begin(), bytes.end(), description.config.begin());
    }
    // The limits are the field sizes of a PCI address: 5 bits of device (0 to 31) and 3 bits of
    // function (0 to 7).
    description.device = static_cast<uint8_t>(ReadUint(d["device"], 31));
    description.function = static_cast<uint8_t>(UintOr(d, "function", 0, 7));
    const uint64_t vendor = UintOr(d, "vendor", 0x8086, 0xFFFF);
    const uint64_t product = UintOr(d, "product", 0x0001, 0xFFFF);
    // Configuration space is little-endian, so 0x8086 is stored as 86 80. These four bytes are
    // written even if the keys are absent, so the defaults replace what config holds there.
    description.config[0] = static_cast<uint8_t>(vendor);
    description.config[1] = static_cast<uint8_t>(vendor >> 8);
    description.config[2] = static_cast<uint8_t>(product);
    description.config[3] = static_cast<uint8_t>(product >> 8);
    if (const YAML::Node c = d["class"]) {
      RequireSequence(c, "a PCI class code");
      if (c.size() != 3) {
        FailAt(c, "a class code is [base, subclass, interface]");
      }
      // The list runs from base class to interface but is stored in the opposite order: [0x0C,
      // 0x03, 0x30] puts 30, 03, 0C at offsets 9 to 11. Without a class key, the bytes from config
      // stay.
      description.config[11] = static_cast<uint8_t>(ReadUint(c[0], 0xFF));
      description.config[10] = static_cast<uint8_t>(ReadUint(c[1], 0xFF));
      description.config[9] = static_cast<uint8_t>(ReadUint(c[2], 0xFF));
    }
    // Device and function are what tell the device paths apart, so a repeated pair would give two
    // handles the same path. Add does not make this check.
    for (const PciDeviceDescription& other : descriptions_) {
      if (other.device == description.device && other.function == description.function) {
        FailAt(d, "two PCI devices at the same device and function");
      }
    }
    descriptions_.push_back(description);
  }
}

void PciDevicesService::Install(Machine& machine) {
  devices_.clear();
  for (const PciDeviceDescription& description : descriptions_) {
    // Each device is allocated on its own because its table address and owner pointer are handed
    // out. Growing devices_ moves the pointers, not the devices.
    auto device = std::make_unique<PciDevice>(machine, description);
    if (!EFI_ERROR(device->Install())) {
      devices_.push_back(std::move(device));
    }
  }
}

ZKEMU_REGISTER_SERVICE("pci", PciDevicesService);

}  // namespace zkemu
