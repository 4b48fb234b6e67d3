// Devices that hand out a boot image themselves (a network boot through PXE or HTTP): each a
// handle with Load File and the device path PciRoot(0)/Pci(d,f)/MAC(address). LoadFile answers
// EFI_BUFFER_TOO_SMALL with the size, then copies the image; every call is recorded.
//
//   services:
//     load-file:
//       - {device: 0x1C, function: 0, mac: "00:11:22:33:44:55", image: {pe: app, tag: pxe}, status: success}
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/protocol/LoadFile.h"

namespace zkemu {
namespace {

// An omitted mac key leaves the address below in force; the other optional keys get their defaults
// from Configure's own calls, so a default changed here has to be changed there too.
struct LoadFileDescription {
  uint8_t device = 0x1C;
  uint8_t function = 0;
  uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<uint8_t> image;
  EFI_STATUS status = EFI_SUCCESS;
};

// The protocol database keeps pointers into path_ and block_, so an installed device must stay at
// one address. Holding each behind a unique_ptr keeps it there when the service's vector grows.
class LoadFileDevice {
 public:
  static constexpr uint64_t kSignature = 0x454C49464C454B5AULL;  // "ZKELFILE"
  LoadFileDevice(Machine& machine, const LoadFileDescription& description)
      : machine_(machine), description_(description) {
    // A MAC node body is a 32-byte address field and one interface type byte: the 6 address bytes
    // lead and the other 26 stay zero.
    uint8_t body[33] = {};
    std::memcpy(body, description.mac, sizeof(description.mac));
    body[32] = 1;  // Ethernet
    path_ = devpath::Join({devpath::AcpiRoot(), devpath::Pci(description.device, description.function),
                           devpath::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body, sizeof(body)), devpath::End()});
    // LoadFile is static and gets only the protocol pointer; the signature and owner in the block
    // lead from it back to this device.
    block_.signature = kSignature;
    block_.owner = this;
    block_.table.LoadFile = LoadFile;
  }
  // The handle is null at the first call, which creates it; the second adds Load File to the same
  // handle and is not tried if the first fails.
  EFI_STATUS Install() {
    EFI_STATUS status = machine_.InstallProtocol(&handle_, gEfiDevicePathProtocolGuid, path_.data());
    return EFI_ERROR(status) ? status : machine_.InstallProtocol(&handle_, gEfiLoadFileProtocolGuid, &block_.table);
  }

 private:
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN bootPolicy,
                                    UINTN* size, VOID* buffer) {
    LoadFileDevice* d = ServiceFrom<LoadFileDevice>(self, kSignature);
    if (d == nullptr || size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS status = d->description_.status;
    // A configured error skips both the size check and the copy, leaving *size as the caller
    // passed it.
    if (!EFI_ERROR(status)) {
      // For a 4096-byte image, a null buffer gives EFI_BUFFER_TOO_SMALL with *size set to 4096; a
      // second call with that much room gets the copy.
      if (buffer == nullptr || *size < d->description_.image.size()) {
        status = EFI_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(buffer, d->description_.image.data(), d->description_.image.size());
      }
      *size = d->description_.image.size();
    }
    RecordCall(d->machine_, "load-file", "LoadFile",
               {{"boot-policy", bootPolicy ? "TRUE" : "FALSE"},
                {"size", std::to_string(*size)},
                {"status", StatusText(status)}},
               StatusText(status));
    return status;
  }

  Machine& machine_;
  // Refers into the service's descriptions_, which must not grow or shrink while a device exists.
  const LoadFileDescription& description_;
  std::vector<uint8_t> path_;
  InterfaceBlock<LoadFileDevice, EFI_LOAD_FILE_PROTOCOL> block_{};
  EFI_HANDLE handle_ = nullptr;
};

// Configure gathers the descriptions, Install builds a device from each for one boot, and EndBoot
// drops the devices but keeps the descriptions for the next.
class LoadFileService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    if (!settings || settings.IsNull() || (settings.IsMap() && settings.size() == 0)) {
      return;
    }
    RequireSequence(settings, "load-file");
    for (const YAML::Node& d : settings) {
      CheckKeys(d, {"device", "function", "mac", "image", "status"}, "a Load File device");
      RequireKeys(d, {"image"}, "a Load File device");
      LoadFileDescription description;
      description.device = static_cast<uint8_t>(UintOr(d, "device", 0x1C, 31));
      description.function = static_cast<uint8_t>(UintOr(d, "function", 0, 7));
      if (d["mac"]) {
        unsigned parts[6] = {};
        const std::string text = ReadString(d["mac"]);
        // sscanf returns how many fields it converted, so "00:11:22" gives 3 and is refused.
        if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                        &parts[5]) != 6) {
          FailAt(d["mac"], "a MAC address is six hexadecimal bytes separated by ':'");
        }
        for (int i = 0; i < 6; ++i) {
          description.mac[i] = static_cast<uint8_t>(parts[i]);
        }
      }
      description.image = ReadFileContent(d["image"]);
      description.status = StatusOr(d, "status", EFI_SUCCESS);
      descriptions_.push_back(std::move(description));
    }
  }
  void Install(Machine& machine) override {
    devices_.clear();
    // Iterated by reference because the device keeps a reference to its description; a loop copy
    // would leave it dangling.
    for (const LoadFileDescription& description : descriptions_) {
      auto device = std::make_unique<LoadFileDevice>(machine, description);
      if (!EFI_ERROR(device->Install())) {
        devices_.push_back(std::move(device));
      }
    }
  }
  void EndBoot(Machine&) override { devices_.clear(); }

 private:
  // Declared before devices_, so it is destroyed after the devices that refer to it.
  std::vector<LoadFileDescription> descriptions_;
  std::vector<std::unique_ptr<LoadFileDevice>> devices_;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("load-file", LoadFileService);

}  // namespace zkemu
