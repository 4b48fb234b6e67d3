// The images of one boot. LoadImage checks the PE32+ headers and gives the image a handle with
// Loaded Image and its device path; StartImage runs the host behaviour registered for the image
// (matched by file path or content digest), since the host cannot execute PE code. A valid
// image without a registered behaviour loads, but StartImage refuses it with EFI_UNSUPPORTED
// (recorded), so a test sees that something tried to run an image it did not expect. The
// driver modules of the boot runner are images too, started by calling their entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/bootsvc/BootRecords.h"
#include "emulator/bootsvc/EventQueue.h"
#include "emulator/bootsvc/HandleDatabase.h"
#include "emulator/bootsvc/MemoryPool.h"
#include "emulator/core/ImageBehaviour.h"
#include "emulator/core/Machine.h"

namespace zkemu {

class ImageTable {
 public:
  // Faults, the trace and the system table images are started with come from machine; images
  // get their handles from handles, levels are checked with events, exit data and load
  // accounting go to memory.
  ImageTable(Machine& machine, HandleDatabase& handles, EventQueue& events, MemoryPool& memory);
  ~ImageTable();
  ImageTable(const ImageTable&) = delete;
  ImageTable& operator=(const ImageTable&) = delete;

  // The boot services of this object.
  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, void* source,
                       UINTN sourceSize, EFI_HANDLE* image);
  EFI_STATUS StartImage(EFI_HANDLE handle, UINTN* exitDataSize, CHAR16** exitData);
  EFI_STATUS Exit(EFI_HANDLE handle, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE handle);

  // Host code for images, kept over every boot; where LoadImage finds bytes by device path.
  void RegisterImageBehaviour(ImageMatch match, ImageBehaviour behaviour);
  void AddImageSource(ImageSource source);
  // Judges every image LoadImage loads (Secure Boot); none: every image is allowed.
  void SetImageVerifier(ImageVerifier verifier) { imageVerifier_ = std::move(verifier); }

  // A driver module of the boot runner: an image handle with Loaded Image and a device path
  // (file path "\<name>.efi"), started by calling its entry point directly.
  EFI_HANDLE CreateHostImage(const std::string& name);
  EFI_STATUS StartHostImage(EFI_HANDLE handle, EFI_IMAGE_ENTRY_POINT entry);
  // A driver whose entry point failed is unloaded, as firmware does.
  void DiscardImage(EFI_HANDLE handle);
  // A dlopen()ed driver module of this boot, closed by CloseModules.
  void AdoptModule(void* module, const std::string& path);

  ImageRecord* ToImage(EFI_HANDLE handle);
  // The platform's own image, owner of what the firmware opens for itself (HandleProtocol).
  EFI_HANDLE FirmwareImage() const { return firmwareImage_; }
  void CreateFirmwareImage();

  // After a reset unwound the images being started.
  void Settle() { imageStack_.clear(); }
  // The end of a boot: no images. Modules stay open until CloseModules, after everything that
  // could call into them is gone.
  void Reset();
  // Closes the boot's driver modules; a module that stays loaded is a fault (its driver-wide
  // state would leak into the next boot).
  void CloseModules();

 private:
  EFI_STATUS RunImage(ImageRecord* image, const std::function<EFI_STATUS()>& body, UINTN* exitDataSize,
                      CHAR16** exitData);
  void DestroyImage(ImageRecord* image);
  std::optional<std::vector<uint8_t>> ReadImageFile(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy);
  void Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields = {});

  Machine& machine_;
  HandleDatabase& handles_;
  EventQueue& events_;
  MemoryPool& memory_;
  std::vector<std::unique_ptr<ImageRecord>> images_;
  std::vector<std::pair<ImageMatch, ImageBehaviour>> behaviours_;
  std::vector<ImageSource> imageSources_;
  ImageVerifier imageVerifier_;
  std::vector<EFI_HANDLE> imageStack_;  // Images being started, innermost last.
  EFI_HANDLE firmwareImage_ = nullptr;
  std::vector<std::pair<void*, std::string>> modules_;
};

}  // namespace zkemu
