// USB host controllers (PCI devices of class 0C 03 30) and the USB devices behind them. A
// controller's bus driver creates a handle for each device when the controller is connected:
// USB I/O with the device's descriptors, serial string and language table, the device path
// PciRoot(0)/Pci(d,f)/USB(port,interface), and for a storage device Block I/O and Disk I/O on a
// removable medium, so that the partition and FAT drivers bind to it in turn.
//
//   services:
//     usb:
//       controllers:
//         - {device: 0x14, function: 0, connected: true}  # false: devices appear on ConnectController
//       devices:
//         - controller: 0              # index into controllers
//           port: 1
//           vendor: 0x0781
//           product: 0x5567
//           class: [0, 0, 0]           # device descriptor class, subclass, protocol
//           interface: {number: 0, class: [8, 6, 0x50]}
//           serial: "4C5300011"        # absent: the device has no serial-number string
//           languages: [0x0409]
//           disk: {table: none, volumes: [{label: STICK, files: {...}}]}   # as a scenario disk
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/devices/PciDevices.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/DiskBuilder.h"
#include "platform/uefi/protocol/DriverBinding.h"
#include "platform/uefi/protocol/UsbIo.h"

namespace zkemu {
namespace {

// What the scenario says about one device. It is kept across boots, and each start of the bus
// copies it into a new UsbDevice. The disk member holds the layout, while the disk's bytes are in
// UsbService::stores_.
struct UsbDeviceDescription {
  size_t controller = 0;
  uint8_t port = 1;
  EFI_USB_DEVICE_DESCRIPTOR device{};
  EFI_USB_INTERFACE_DESCRIPTOR interface {};
  std::u16string serial;
  bool hasSerial = false;
  std::vector<uint16_t> languages = {0x0409};
  std::optional<DiskLayout> disk;
};

// The position in the list matters: it is the number a device's controller key refers to, and it
// also selects the matching entry of pci_.
struct ControllerDescription {
  uint8_t device = 0x14;
  uint8_t function = 0;
  bool connected = true;
};

// Written into the device descriptor and compared again in GetStringDescriptor. It must not be 0,
// since a string index of 0 in a USB descriptor means that there is no string.
constexpr uint8_t kSerialStringIndex = 3;

// One device on a started bus. It answers descriptor requests from its description and refuses
// transfers; storage traffic goes through the Block I/O of block_ instead. Its table and path are
// published by address, so it must stay at one address and outlive its installation.
class UsbDevice {
 public:
  static constexpr uint64_t kSignature = 0x4F49425355454B5AULL;  // "ZKEUSBIO"

  UsbDevice(Machine& machine, const UsbDeviceDescription& description, std::vector<uint8_t> path,
            std::shared_ptr<ByteStore> disk)
      : machine_(machine), description_(description), path_(std::move(path)) {
    usb_.signature = kSignature;
    usb_.owner = this;
    EFI_USB_IO_PROTOCOL& t = usb_.table;
    t.UsbControlTransfer = ControlTransfer;
    t.UsbBulkTransfer = BulkTransfer;
    t.UsbAsyncInterruptTransfer = AsyncInterruptTransfer;
    // Synchronous interrupt and bulk transfers have the same signature, so one refusing function
    // serves both slots.
    t.UsbSyncInterruptTransfer = BulkTransfer;
    t.UsbIsochronousTransfer = IsochronousTransfer;
    t.UsbAsyncIsochronousTransfer = AsyncIsochronousTransfer;
    t.UsbGetDeviceDescriptor = GetDeviceDescriptor;
    t.UsbGetConfigDescriptor = GetConfigDescriptor;
    t.UsbGetInterfaceDescriptor = GetInterfaceDescriptor;
    t.UsbGetEndpointDescriptor = GetEndpointDescriptor;
    t.UsbGetStringDescriptor = GetStringDescriptor;
    t.UsbGetSupportedLanguages = GetSupportedLanguages;
    t.UsbPortReset = PortReset;
    // A store exists only for a description with a disk, so the layout can be read here without a
    // check. The medium is marked removable whatever the layout says, and it shares the path of
    // the USB device.
    if (disk) {
      MediaFlags flags = description.disk->flags;
      flags.removable = true;
      block_ = std::make_unique<BlockDevice>(machine, std::move(disk), flags, 1, path_);
    }
  }

  // With *handle null on entry, the first installation creates the handle and the rest go onto it.
  // handle_ is kept for Uninstall, which needs it to name what it removes.
  EFI_STATUS Install(EFI_HANDLE* handle) {
    EFI_STATUS status = machine_.InstallProtocol(handle, gEfiUsbIoProtocolGuid, &usb_.table);
    if (EFI_ERROR(status)) {
      return status;
    }
    handle_ = *handle;
    // A storage device's Block I/O brings the device path with it.
    return block_ ? block_->Install(handle)
                  : machine_.InstallProtocol(handle, gEfiDevicePathProtocolGuid, path_.data());
  }
  // Takes the protocols off in the reverse order of Install. USB I/O goes last because a handle
  // ceases to exist once its last protocol is removed. The choice between block_ and the plain
  // path must match the one in Install.
  void Uninstall() {
    if (block_) {
      (void)block_->Uninstall();
    } else {
      (void)machine_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
    (void)machine_.UninstallProtocol(handle_, gEfiUsbIoProtocolGuid, &usb_.table);
  }
  EFI_HANDLE handle() const { return handle_; }

 private:
  static UsbDevice* From(EFI_USB_IO_PROTOCOL* self) { return ServiceFrom<UsbDevice>(self, kSignature); }

  static EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_REQUEST*, EFI_USB_DATA_DIRECTION,
                                           UINT32, VOID*, UINTN, UINT32*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN*, UINTN, UINT32*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL*, UINT8, BOOLEAN, UINTN, UINTN,
                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI IsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, UINT32*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN,
                                                    EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* self, EFI_USB_DEVICE_DESCRIPTOR* out) {
    UsbDevice* d = From(self);
    if (d == nullptr || out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *out = d->description_.device;
    return EFI_SUCCESS;
  }
  // The same fixed answer for each device: configuration value 1 with one interface, bus-powered
  // (0x80), drawing 50 units of 2 mA, which is 100 mA.
  static EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL* self, EFI_USB_CONFIG_DESCRIPTOR* out) {
    UsbDevice* d = From(self);
    if (d == nullptr || out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *out = {sizeof(EFI_USB_CONFIG_DESCRIPTOR),
            2,
            sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR),
            1,
            1,
            0,
            0x80,
            50};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL* self, EFI_USB_INTERFACE_DESCRIPTOR* out) {
    UsbDevice* d = From(self);
    if (d == nullptr || out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *out = d->description_.interface;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL*, UINT8, EFI_USB_ENDPOINT_DESCRIPTOR*) {
    return EFI_NOT_FOUND;
  }
  // The string is pool the caller frees, as the USB I/O specification says.
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL* self, UINT16 language, UINT8 id, CHAR16** out) {
    UsbDevice* d = From(self);
    if (d == nullptr || out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The serial number is the one string served, and only in a listed language. With languages
    // [0x0409], index 3 in 0x0409 succeeds, while index 1, or index 3 in 0x0407, gives
    // EFI_NOT_FOUND.
    const auto& languages = d->description_.languages;
    if (id == 0 || id != kSerialStringIndex || !d->description_.hasSerial ||
        std::find(languages.begin(), languages.end(), language) == languages.end()) {
      return EFI_NOT_FOUND;
    }
    // The extra character is the terminator, which c_str() supplies to the copy. A serial of 9
    // characters takes (9 + 1) * 2 = 20 bytes.
    const size_t bytes = (d->description_.serial.size() + 1) * sizeof(CHAR16);
    auto* text = static_cast<CHAR16*>(d->machine_.AllocateDriverPool(bytes));
    if (text == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(text, d->description_.serial.c_str(), bytes);
    *out = text;
    return EFI_SUCCESS;
  }
  // Unlike the string above, the table is not a copy: it points into the device's own vector, so
  // the caller must not free it and it is valid only while the device exists. The size is in
  // bytes, not entries, so two languages give 4.
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL* self, UINT16** table, UINT16* size) {
    UsbDevice* d = From(self);
    if (d == nullptr || table == nullptr || size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *table = d->description_.languages.data();
    *size = static_cast<UINT16>(d->description_.languages.size() * sizeof(UINT16));
    return EFI_SUCCESS;
  }
  // The device keeps no transfer state, so a reset has nothing to undo.
  static EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL*) { return EFI_SUCCESS; }

  Machine& machine_;
  UsbDeviceDescription description_;
  // Its data pointer is what gets installed as the device path, so the vector must not be changed
  // after Install.
  std::vector<uint8_t> path_;
  InterfaceBlock<UsbDevice, EFI_USB_IO_PROTOCOL> usb_{};
  // Null for a device without a disk. Install and Uninstall test it to decide who publishes the
  // device path.
  std::unique_ptr<BlockDevice> block_;
  EFI_HANDLE handle_ = nullptr;
};

class UsbService;
// The driver binding functions are static and ignore their protocol argument, so they find the
// service here. Install sets it; until then they answer EFI_UNSUPPORTED.
UsbService* gUsb = nullptr;

// Plays two parts: it creates the PCI controllers, and it is the bus driver that binds to them.
// Configure fills the lists that last across boots; Install publishes the controllers and the
// driver binding. From there the firmware's connect logic calls Supported and Start, and StartBus
// makes the children.
class UsbService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    CheckKeys(settings, {"controllers", "devices"}, "usb");
    if (!settings || settings.IsNull()) {
      return;
    }
    // Controllers are read before devices whatever their order in the scenario, because ReadDevice
    // checks a device's controller number against this list.
    if (const YAML::Node list = settings["controllers"]) {
      RequireSequence(list, "usb.controllers");
      for (const YAML::Node& c : list) {
        CheckKeys(c, {"device", "function", "connected"}, "a USB host controller");
        ControllerDescription description;
        description.device = static_cast<uint8_t>(UintOr(c, "device", 0x14, 31));
        description.function = static_cast<uint8_t>(UintOr(c, "function", 0, 7));
        description.connected = BoolOr(c, "connected", true);
        controllers_.push_back(description);
      }
    }
    if (const YAML::Node list = settings["devices"]) {
      RequireSequence(list, "usb.devices");
      for (const YAML::Node& d : list) {
        // ReadDevice runs before the list grows, so the devices_.size() it sees is the index this
        // device is about to get. The key in stores_ depends on that.
        devices_.push_back(ReadDevice(d));
      }
    }
  }

  void Install(Machine& machine) override {
    gUsb = this;
    machine_ = &machine;
    // Children go before the controllers they hang from, the same order as in EndBoot.
    children_.clear();
    pci_.clear();
    binding_ = {Supported, Start, Stop, 0x10, nullptr, nullptr};
    bindingHandle_ = nullptr;
    machine.InstallProtocol(&bindingHandle_, gEfiDriverBindingProtocolGuid, &binding_);
    // The handle is known only after the installation, so both fields are filled in afterwards.
    // This has to come before the ConnectController calls below, which use the binding.
    binding_.ImageHandle = bindingHandle_;
    binding_.DriverBindingHandle = bindingHandle_;
    // The controllers are all created before the first is connected. Supported and StartBus look a
    // handle up in pci_, and the two lists must have matching positions.
    for (const ControllerDescription& c : controllers_) {
      PciDeviceDescription description;
      description.device = c.device;
      description.function = c.function;
      // Vendor 0x8086 and product 0xA0ED, low byte first; the remaining bytes are 0 until the
      // class code is set.
      description.config = {0x86, 0x80, 0xED, 0xA0};
      description.config[9] = 0x30;  // xHCI
      description.config[10] = 0x03;
      description.config[11] = 0x0C;
      pci_.push_back(std::make_unique<PciDevice>(machine, description));
      (void)pci_.back()->Install();
    }
    EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
    for (size_t i = 0; i < controllers_.size(); ++i) {
      // The last argument asks for a recursive connection, so that drivers also bind to the new
      // USB handles, such as the partition driver on a stick. A controller with connected false
      // keeps its bare PCI handle until something else connects it.
      if (controllers_[i].connected) {
        (void)bs->ConnectController(pci_[i]->handle(), nullptr, nullptr, TRUE);
      }
    }
  }

  void EndBoot(Machine&) override {
    // The descriptions and stores_ stay, so the next Install can build the same devices again,
    // with what was written to their disks.
    children_.clear();
    pci_.clear();
  }

 private:
  UsbDeviceDescription ReadDevice(const YAML::Node& d) {
    CheckKeys(d, {"controller", "port", "vendor", "product", "class", "interface", "serial", "languages", "disk"},
              "a USB device");
    UsbDeviceDescription description;
    description.controller = UintOr(d, "controller", 0, 255);
    // Indices start at 0, so two controllers allow 0 and 1. The default of 0 also fails if no
    // controller is listed, and so StartBus can rely on a valid number.
    if (description.controller >= controllers_.size()) {
      FailAt(d, "a USB device names a controller that is not listed");
    }
    description.port = static_cast<uint8_t>(UintOr(d, "port", 1, 255));
    // The constants are those of the USB standard: descriptor type 1 is a device, 0x0200 is USB
    // 2.0 in binary-coded decimal, and 64 is the packet size of endpoint 0.
    EFI_USB_DEVICE_DESCRIPTOR& dev = description.device;
    dev.Length = sizeof(dev);
    dev.DescriptorType = 1;
    dev.BcdUSB = 0x0200;
    dev.MaxPacketSize0 = 64;
    dev.IdVendor = static_cast<UINT16>(UintOr(d, "vendor", 0x0781, 0xFFFF));
    dev.IdProduct = static_cast<UINT16>(UintOr(d, "product", 0x5567, 0xFFFF));
    dev.NumConfigurations = 1;
    // Without a class key the three bytes stay 0, which in a device descriptor means that the
    // interface states the class.
    ReadClass(d["class"], &dev.DeviceClass, &dev.DeviceSubClass, &dev.DeviceProtocol);
    EFI_USB_INTERFACE_DESCRIPTOR& itf = description.interface;
    itf.Length = sizeof(itf);
    // Descriptor type 4 is an interface. The number and class stay 0 unless the scenario has an
    // interface entry.
    itf.DescriptorType = 4;
    itf.NumEndpoints = 2;
    if (const YAML::Node i = d["interface"]) {
      CheckKeys(i, {"number", "class"}, "a USB interface");
      itf.InterfaceNumber = static_cast<UINT8>(UintOr(i, "number", 0, 255));
      ReadClass(i["class"], &itf.InterfaceClass, &itf.InterfaceSubClass, &itf.InterfaceProtocol);
    }
    if (d["serial"]) {
      // The conversion yields nothing for text that does not fit one 16-bit unit per character,
      // such as an emoji. The dereference further down relies on FailAt not returning.
      std::optional<std::u16string> serial = Utf8ToUcs2(ReadString(d["serial"]));
      if (!serial) {
        FailAt(d["serial"], "a serial number is text of the Basic Multilingual Plane");
      }
      description.serial = *serial;
      // Kept apart from the text because an empty serial is still a serial: the driver then gets a
      // string holding just the terminator. Without the key, StrSerialNumber stays 0 and the
      // descriptor announces no string.
      description.hasSerial = true;
      dev.StrSerialNumber = kSerialStringIndex;
    }
    if (const YAML::Node list = d["languages"]) {
      RequireSequence(list, "a USB device's languages");
      // The default language is removed first, so the list replaces it instead of adding to it. An
      // empty list leaves no language, and GetStringDescriptor then finds no string even if a
      // serial is set.
      description.languages.clear();
      for (const YAML::Node& l : list) {
        description.languages.push_back(static_cast<uint16_t>(ReadUint(l, 0xFFFF)));
      }
    }
    if (const YAML::Node disk = d["disk"]) {
      // The number is the device's position among the devices, not among the disks: a stick listed
      // after one keyboard is named usb1.
      description.disk = ReadDiskLayout(disk, "usb" + std::to_string(devices_.size()));
      // The disk is built while the settings are read, so contents that cannot be laid out are
      // reported against the disk's place in the scenario and not later during a boot.
      try {
        stores_[devices_.size()] = BuildDisk(*description.disk);
      } catch (const std::runtime_error& e) {
        FailAt(disk, e.what());
      }
    }
    return description;
  }

  // Leaves the three outputs as they were if the node is absent, so the caller's values act as the
  // defaults.
  static void ReadClass(const YAML::Node& node, UINT8* base, UINT8* sub, UINT8* protocol) {
    if (!node) {
      return;
    }
    RequireSequence(node, "a USB class");
    if (node.size() != 3) {
      FailAt(node, "a USB class is [class, subclass, protocol]");
    }
    *base = static_cast<UINT8>(ReadUint(node[0], 0xFF));
    *sub = static_cast<UINT8>(ReadUint(node[1], 0xFF));
    *protocol = static_cast<UINT8>(ReadUint(node[2], 0xFF));
  }

  // The index of the controller on handle, or -1.
  int ControllerOf(EFI_HANDLE handle) const {
    // The position found is also the controller number in the scenario. Handles that are not in
    // pci_, including those of other PCI devices, give -1.
    for (size_t i = 0; i < pci_.size(); ++i) {
      if (pci_[i]->handle() == handle) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Besides knowing the controller, this asks that it has no entry in children_. StartBus makes
  // that entry even for a bus without devices, so an empty bus also counts as started and is not
  // offered again.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    return gUsb != nullptr && gUsb->ControllerOf(controller) >= 0 && gUsb->children_.count(controller) == 0
               ? EFI_SUCCESS
               : EFI_UNSUPPORTED;
  }

  // The remaining device path is ignored: a start creates the children for the whole bus, not just
  // the one a path might name.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    return gUsb == nullptr ? EFI_UNSUPPORTED : gUsb->StartBus(controller);
  }

  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    return gUsb == nullptr ? EFI_UNSUPPORTED : gUsb->StopBus(controller);
  }

  EFI_STATUS StartBus(EFI_HANDLE controller) {
    EFI_BOOT_SERVICES* bs = machine_->SystemTable()->BootServices;
    void* pci = nullptr;
    // Opening BY_DRIVER claims the controller, so the firmware refuses a second driver or a
    // repeated start. A refusal returns before children_ is touched, which leaves Supported's test
    // correct.
    EFI_STATUS status = bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &pci, bindingHandle_, controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) {
      return status;
    }
    // Supported has already accepted the handle, so a valid index is expected. If it were -1, the
    // cast below would turn it into the largest size_t, which matches no device, and pci_ would
    // not be indexed.
    const int index = ControllerOf(controller);
    // The lookup creates the entry that marks this bus as started.
    auto& children = children_[controller];
    for (size_t i = 0; i < devices_.size(); ++i) {
      const UsbDeviceDescription& description = devices_[i];
      if (description.controller != static_cast<size_t>(index)) {
        continue;
      }
      // The payload of the USB path node: parent port, then interface number. For port 1 and
      // interface 0 on controller 0x14, the path becomes PciRoot(0)/Pci(0x14,0)/USB(1,0).
      const uint8_t usb[] = {description.port, description.interface.InterfaceNumber};
      std::vector<uint8_t> path =
          devpath::Join({devpath::WithoutEnd(pci_[index]->devicePath()),
                         devpath::Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, usb, 2), devpath::End()});
      // The store is shared, not copied, so a device made by a later start sees what was written
      // through an earlier one. A device without a disk passes null and gets no Block I/O.
      auto store = stores_.count(i) != 0 ? stores_[i] : nullptr;
      auto device = std::make_unique<UsbDevice>(*machine_, description, std::move(path), store);
      // Null for each device, so that each gets a handle of its own.
      EFI_HANDLE handle = nullptr;
      if (EFI_ERROR(device->Install(&handle))) {
        continue;
      }
      // The pointer is of no interest here. The open records the new handle as a child of the
      // controller, which is how the firmware finds it when it connects recursively. It needs the
      // child's handle and so follows Install.
      void* unused = nullptr;
      bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &unused, bindingHandle_, handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      children.push_back(std::move(device));
    }
    // Counts the devices that were installed, which can be fewer than the scenario lists for this
    // controller.
    machine_->trace().Record({.kind = TraceKind::Usb,
                              .source = "usb",
                              .summary = "USB bus started: " + std::to_string(children.size()) + " devices",
                              .fields = {{"devices", std::to_string(children.size())}}});
    return EFI_SUCCESS;
  }

  // Undoes StartBus in reverse. For each child the parent link is closed first and the protocols
  // are removed next; the objects are destroyed by the erase afterwards, since the installed
  // tables live inside them.
  EFI_STATUS StopBus(EFI_HANDLE controller) {
    EFI_BOOT_SERVICES* bs = machine_->SystemTable()->BootServices;
    auto it = children_.find(controller);
    if (it != children_.end()) {
      for (auto& child : it->second) {
        bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, bindingHandle_, child->handle());
        child->Uninstall();
      }
      // Dropping the entry makes Supported accept the controller again, so a later connection
      // builds new children from devices_ and stores_.
      children_.erase(it);
    }
    // Releases the BY_DRIVER claim even if there was no entry for the controller. Its result is
    // the result of the stop.
    return bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, bindingHandle_, controller);
  }

  std::vector<ControllerDescription> controllers_;
  // A device's position here is its key in stores_, so entries must not be removed or reordered.
  std::vector<UsbDeviceDescription> devices_;
  std::map<size_t, std::shared_ptr<ByteStore>> stores_;  // a storage device's bytes outlive boots
  Machine* machine_ = nullptr;
  // Has the same order as controllers_, and is rebuilt at each Install.
  std::vector<std::unique_ptr<PciDevice>> pci_;
  // Keyed by the controller's PCI handle. The presence of a key, not the number of children, says
  // that a bus is started.
  std::map<EFI_HANDLE, std::vector<std::unique_ptr<UsbDevice>>> children_;
  EFI_DRIVER_BINDING_PROTOCOL binding_{};
  // Names this driver as the agent when it opens and closes PCI I/O. A close must give the same
  // handle as the open it ends.
  EFI_HANDLE bindingHandle_ = nullptr;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("usb", UsbService);

}  // namespace zkemu
