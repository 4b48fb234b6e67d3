/*
 * Finds the file system volume that sits on the embedded recovery device. It asks one vendor
 * protocol for the device path and, when that is absent or its call fails, a second one for a PCI
 * device and function. It then goes through the Simple File System handles in the order the
 * firmware returns them, and writes the caller's handle only on a match.
 */
#include "recovery/media/EmbeddedVolume.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/vendor/EmbeddedRecoveryDeviceProtocol.h"
#include "platform/vendor/VendorGuids.h"

namespace zk::recovery {
namespace {

// The first PCI node of path names the device and function.
bool FirstPciNodeMatches(const EFI_DEVICE_PATH_PROTOCOL* path, const EmbeddedDeviceLocation& location) {
  // The path must be valid already: the walk trusts the node lengths and stops only at an end
  // node.
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == HARDWARE_DEVICE_PATH && DevicePathSubType(node) == HW_PCI_DP &&
        DevicePathNodeLength(node) >= sizeof(PCI_DEVICE_PATH)) {
      const auto* pci = reinterpret_cast<const PCI_DEVICE_PATH*>(node);
      // The first PCI node decides alone. In a path with Pci(0x1C,0) followed by Pci(0,0), device
      // 0x1C function 0 matches and device 0 function 0 does not.
      return pci->Device == location.Device && pci->Function == location.Function;
    }
  }
  return false;
}

// Only the presence of the marker on the handle counts; its interface is not used.
bool IsExcluded(EFI_HANDLE handle) {
  void* marker = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(handle, &gExcludedVolumeMarkerGuid, &marker));
}

}  // namespace

EFI_STATUS FindEmbeddedRecoveryVolume(EFI_HANDLE* handle) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL* devicePath = nullptr;
  EmbeddedDeviceLocation location{};
  bool byPath = false;
  void* interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEmbeddedRecoveryDevicePathProtocolGuid, nullptr, &interface)) &&
      !EFI_ERROR(static_cast<EmbeddedRecoveryDevicePathProtocol*>(interface)->GetDevicePath(&devicePath))) {
    // The device has answered with its path; a NULL or malformed one is a prefix of nothing, and
    // the PCI location is no substitute for what the device said.
    if (devicePath == nullptr || !IsDevicePathValid(devicePath, 0)) {
      return EFI_NOT_FOUND;
    }
    byPath = true;
  } else {
    EFI_STATUS status = gBS->LocateProtocol(&gEmbeddedRecoveryDeviceProtocolGuid, nullptr, &interface);
    if (EFI_ERROR(status)) {
      return status;
    }
    status = static_cast<EmbeddedRecoveryDeviceProtocol*>(interface)->GetLocation(&location);
    if (EFI_ERROR(status)) {
      return status;
    }
  }

  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  EFI_STATUS status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count, handles.Receive());
  // With no file system handle at all, the search itself reports EFI_NOT_FOUND.
  if (EFI_ERROR(status)) {
    return status;
  }
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* path = DevicePathFromHandle(handles[i]);
    // Checked before either comparison, since both walk the path node by node. A volume that fails
    // is passed over and does not end the search.
    if (path == nullptr || !IsDevicePathValid(path, 0)) {
      continue;
    }
    // The prefix test lets a partition match its device, as its path is the device's path with
    // further nodes added.
    const bool matches = byPath ? IsDevicePathPrefix(devicePath, path) : FirstPciNodeMatches(path, location);
    if (matches && !IsExcluded(handles[i])) {
      *handle = handles[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace zk::recovery
