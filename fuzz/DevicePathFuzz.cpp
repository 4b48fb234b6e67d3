// Device paths as devices, load options and the embedded-device service report them: both
// validators must agree within the input's size (the library's and the load-option code's), and
// a valid path must survive size, duplication, appending, the prefix tests and its text form
// (into a buffer of every small size and into pool). The input lies in a block of exactly its
// size, so that a walk past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "platform/lib/DevicePathLib.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "recovery/core/PolicyRules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)zkfuzz::Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x10000) {
    return 0;
  }
  zkfuzz::FuzzProbe& probe = zkfuzz::Probe();
  zkfuzz::MachineCheck check(probe.machine());
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(block.get());

  const bool valid = zk::IsDevicePathValid(path, size);
  const UINTN bytes = zk::recovery::DevicePathBytes(path, size);
  if (valid != (bytes != 0)) {
    std::abort();  // one rule for both
  }
  // Text within the input's bounds only when the path is valid there; a small buffer is cut.
  CHAR16 small[8];
  for (UINTN room = 0; valid && room <= sizeof small; room += 2) {
    (void)zk::DevicePathToTextBuffer(path, small, room);
  }
  if (!valid) {
    return 0;
  }
  if (zk::GetDevicePathSize(path) != bytes || bytes > size) {
    std::abort();
  }
  zkfuzz::ProbePtr<EFI_DEVICE_PATH_PROTOCOL> copy(probe.api->DuplicateDevicePath(path));
  if (copy && std::memcmp(copy.get(), path, bytes) != 0) {
    std::abort();
  }
  zkfuzz::ProbePtr<EFI_DEVICE_PATH_PROTOCOL> doubled(probe.api->AppendDevicePath(path, path));
  if (doubled && zk::GetDevicePathSize(doubled.get()) != 2 * bytes - sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    std::abort();
  }
  if (!zk::IsDevicePathPrefix(path, path) || !zk::recovery::IsDevicePathBytePrefix(path, path)) {
    std::abort();
  }
  if (doubled && !zk::recovery::IsDevicePathBytePrefix(path, doubled.get())) {
    std::abort();
  }
  zkfuzz::ProbePtr<CHAR16> text(probe.api->ConvertDevicePathToText(path));
  CHAR8 ascii[64];
  (void)zk::DevicePathToAsciiText(path, ascii, sizeof ascii);
  (void)zk::recovery::PathHasPciNode(path, 0x14, 0);
  (void)zk::recovery::IsUsbPath(path);
  (void)zk::recovery::IsNetworkPath(path);
  return 0;
}
