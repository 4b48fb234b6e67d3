// An image file as a volume or a download hands it to LoadImage: the PE32+ header checks, then,
// for an image they accept, the loaded-image record and UnloadImage. The status of LoadImage
// from a buffer is the status of the header check; an accepted image reports its own base and
// size, and unloading it leaves no pool and no handle behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulator/core/PeImage.h"
#include "emulator/machine/EmulatedMachine.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uefi/protocol/LoadedImage.h"

namespace {

using zkfuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t subsystem = 0;
  const EFI_STATUS check = zkemu::CheckPeImage(data, size, &subsystem);
  Require(check == EFI_SUCCESS || check == EFI_LOAD_ERROR || check == EFI_UNSUPPORTED);
  if (size == 0) {
    return 0;
  }
  zkemu::EmulatedMachine machine;
  machine.BeginBoot();
  zkfuzz::MachineCheck check2(machine);
  EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
  EFI_HANDLE image = nullptr;
  // LoadImage takes a writable buffer type; it copies what it keeps.
  const EFI_STATUS status =
      bs->LoadImage(FALSE, machine.FirmwareImageHandle(), nullptr, const_cast<uint8_t*>(data), size, &image);
  Require(status == check);
  if (EFI_ERROR(status)) {
    return 0;
  }
  void* interface = nullptr;
  Require(bs->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS);
  const auto* loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  Require(loaded->ImageSize == size);
  Require(bs->UnloadImage(image) == EFI_SUCCESS);
  return 0;
}
