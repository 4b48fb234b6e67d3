// Starting the diagnostics application from this driver's firmware volume, and the firmware
// update from local media.
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "platform/vendor/SetupActionProtocols.h"
#include "setup/callbacks/Handlers.h"

namespace zk::setup {
namespace {

// The diagnostics application: a file of the firmware volume that holds this driver.
constexpr EFI_GUID kSystemDiagnosticsAppGuid = {
    0xAF8898C9, 0x9B92, 0x4556, {0x83, 0x18, 0xE4, 0x25, 0xC9, 0xDE, 0x0A, 0x65}};

// Builds the device path of the application by adding a file node to the path of the volume this
// driver was loaded from. Each failure simply returns, so the caller cannot tell whether the
// application ran.
void StartSystemDiagnostics() {
  void* found = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, &found))) {
    return;
  }
  const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(found);
  // Zero-filled first; the type, the length and the file name are then set one by one.
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH file{};
  file.Header.Type = MEDIA_DEVICE_PATH;
  file.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  // The length covers the whole node, 4 header bytes and the 16-byte GUID, because path walkers
  // use it to find the next node.
  SetDevicePathNodeLength(&file.Header, sizeof file);
  CopyMem(&file.FvFileName, &kSystemDiagnosticsAppGuid, sizeof(EFI_GUID));
  // The appended path is a new pool allocation, which path frees when the function returns.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(AppendDevicePathNode(DevicePathFromHandle(image->DeviceHandle), &file.Header));
  if (!path) {
    return;
  }
  EFI_HANDLE app = nullptr;
  // With no source buffer given, the image is found through the device path alone.
  if (EFI_ERROR(gBS->LoadImage(TRUE, gImageHandle, path.Get(), nullptr, 0, &app))) {
    return;
  }
  gBS->StartImage(app, nullptr, nullptr);  // whatever the application returns, setup goes on
}

}  // namespace

EFI_STATUS EFIAPI HandleSystemDiagnostics(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionSystemDiagnostics};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  // From here the result is EFI_SUCCESS whether or not the application could be started.
  StartSystemDiagnostics();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleUpdateFromLocalMedia(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionUpdateFromLocalMedia};
  EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* found = nullptr;
  // Unlike the diagnostics handler, this one reports failure: a missing protocol gives
  // LocateProtocol's status, otherwise the browser gets the status of StartUpdate.
  status = gBS->LocateProtocol(&gLocalMediaUpdateProtocolGuid, nullptr, &found);
  if (EFI_ERROR(status)) {
    return status;
  }
  return static_cast<LocalMediaUpdateProtocol*>(found)->StartUpdate();
}

}  // namespace zk::setup
