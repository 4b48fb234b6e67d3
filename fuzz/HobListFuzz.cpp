// The HOB list as the firmware's configuration table hands it over, walked for the time-base
// HOB. The input is the list; behind it lie bytes of 0xFF, so that a walk reading past the input
// meets an end-of-list type (0xFFFF) wherever it lands, as firmware lists always end, and any
// read beyond that padding is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "platform/uefi/pi/Hob.h"

namespace {

constexpr size_t kMaxList = 64u << 10;
constexpr size_t kPadding = (64u << 10) + 8;  // a HOB length is 16 bits; then one whole header

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)zkfuzz::Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxList) {
    return 0;
  }
  zkfuzz::FuzzProbe& probe = zkfuzz::Probe();
  zkfuzz::MachineCheck check(probe.machine());
  std::unique_ptr<uint8_t[]> list(new uint8_t[size + kPadding]);
  std::memcpy(list.get(), data, size);
  std::memset(list.get() + size, 0xFF, kPadding);
  // The machine's own list goes back afterwards.
  void* machineList = zkfuzz::ConfigurationTable(probe.machine(), gEfiHobListGuid);
  EFI_BOOT_SERVICES* bs = probe.bs();
  if (bs->InstallConfigurationTable(&gEfiHobListGuid, list.get()) != EFI_SUCCESS) {
    std::abort();
  }
  (void)probe.api->TimeBaseFromHob();
  (void)bs->InstallConfigurationTable(&gEfiHobListGuid, machineList);
  return 0;
}
