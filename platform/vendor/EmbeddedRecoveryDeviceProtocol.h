// The embedded recovery device: its presence, its controller's PCI location, its preparation
// and its device path. No function takes an interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gEmbeddedRecoveryDeviceProtocolGuid = {
    0x2D460A58, 0x0923, 0x4989, {0xA1, 0x31, 0x22, 0xBC, 0xD9, 0xDC, 0x21, 0x1A}};
inline constexpr EFI_GUID gEmbeddedRecoveryDevicePathProtocolGuid = {
    0x9956FD84, 0xFFC7, 0x4FC9, {0x84, 0x47, 0x64, 0xB7, 0x84, 0x7D, 0x59, 0xA6}};

// Zeroed by the caller; only the PCI device and function of the controller are read.
struct EFI_PACKED EmbeddedDeviceLocation {
  UINT8 Reserved0;
  UINT8 Device;
  UINT8 Function;
  UINT8 Reserved[4];
};
static_assert(sizeof(EmbeddedDeviceLocation) == 7);
static_assert(EFI_OFFSET_OF(EmbeddedDeviceLocation, Device) == 1);
static_assert(EFI_OFFSET_OF(EmbeddedDeviceLocation, Function) == 2);

typedef BOOLEAN(EFIAPI* EMBEDDED_DEVICE_IS_PRESENT)();
typedef EFI_STATUS(EFIAPI* EMBEDDED_DEVICE_GET_LOCATION)(EmbeddedDeviceLocation* Location);
// Called before sources are gathered; its result is not used.
typedef EFI_STATUS(EFIAPI* EMBEDDED_DEVICE_PREPARE)();

struct EmbeddedRecoveryDeviceProtocol {
  EMBEDDED_DEVICE_IS_PRESENT IsPresent;
  ZK_RESERVED_SLOT Reserved1;
  ZK_RESERVED_SLOT Reserved2;
  ZK_RESERVED_SLOT Reserved3;
  EMBEDDED_DEVICE_GET_LOCATION GetLocation;
  EMBEDDED_DEVICE_PREPARE Prepare;
};
ZK_VENDOR_SLOT(EmbeddedRecoveryDeviceProtocol, IsPresent, 0);
ZK_VENDOR_SLOT(EmbeddedRecoveryDeviceProtocol, GetLocation, 4);
ZK_VENDOR_SLOT(EmbeddedRecoveryDeviceProtocol, Prepare, 5);

// The path is owned by the service (never freed by the caller) and is a prefix of the device's
// volumes and boot options.
typedef EFI_STATUS(EFIAPI* EMBEDDED_DEVICE_GET_DEVICE_PATH)(EFI_DEVICE_PATH_PROTOCOL** DevicePath);

struct EmbeddedRecoveryDevicePathProtocol {
  EMBEDDED_DEVICE_GET_DEVICE_PATH GetDevicePath;
};
ZK_VENDOR_SLOT(EmbeddedRecoveryDevicePathProtocol, GetDevicePath, 0);
