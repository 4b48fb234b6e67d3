// The companion driver of the firmware check: installs, in real firmware, the vendor services
// that the drivers under test call and that need neither cryptography nor regular
// expressions, as configured by \zkcheck\companion.cfg on the volume it was loaded from.
#include "platform/lib/FileLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "tests/firmware/common/CheckConsole.h"
#include "tests/firmware/common/CheckControl.h"
#include "tests/firmware/companion/StandIns.h"

namespace zk::fwcheck {
namespace {

constexpr UINT64 kMaxConfigSize = 16 * 1024;

struct Installer {
  const CHAR8* name;
  EFI_STATUS (*install)(const ServiceLine& line);
};

constexpr Installer kInstallers[] = {
    {"dialog", InstallDialogService},
    {"display-claim", InstallDisplayClaim},
    {"reserved-volume-names", InstallReservedVolumeNames},
    {"recovery-settings", InstallRecoverySettings},
    {"token-service-ready", InstallTokenServiceReady},
    {"recovery-notify-handler", InstallRecoveryNotifyHandler},
};

// Reached through gControl after start-up. It installs the volume-name service if install-at=late
// held it back; when nothing is held back, or on a second call, the answer is EFI_NOT_FOUND.
EFI_STATUS EFIAPI InstallLateServices() { return InstallLateVolumeNames(); }

constinit ZkCheckControlProtocol gControl = {InstallLateServices};

// Walks from the image handle to the device it was loaded from, then to that device's file system,
// its root directory and the file. The first step that fails ends the walk with its own status.
EFI_STATUS ReadConfig(EFI_HANDLE image, PoolPtr<CHAR8>* text, UINTN* size) {
  void* interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  const auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  status = gBS->HandleProtocol(loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  FileHandleGuard root;
  status = volume->OpenVolume(volume, root.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  FileHandleGuard file;
  status = root->Open(root.Get(), file.Receive(), const_cast<CHAR16*>(u"\\zkcheck\\companion.cfg"),
                      EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  return FileHandleReadAll(file.Get(), text->ReceiveVoid(), size, kMaxConfigSize);
}

EFI_STATUS InstallService(const ServiceLine& line) {
  for (const Installer& installer : kInstallers) {
    if (line.name == installer.name) {
      return installer.install(line);
    }
  }
  CheckLine("zk-companion error: line %u: no stand-in of that name", static_cast<UINT32>(line.line));
  return EFI_INVALID_PARAMETER;
}

// The parsed config holds views into text, so text has to stay alive until the last installer has
// run.
EFI_STATUS StartCompanion(EFI_HANDLE image) {
  PoolPtr<CHAR8> text;
  UINTN size = 0;
  EFI_STATUS status = ReadConfig(image, &text, &size);
  if (EFI_ERROR(status)) {
    CheckLine("zk-companion error: cannot read \\zkcheck\\companion.cfg: %r", status);
    return status;
  }
  CompanionConfig config;
  UINTN errorLine = 0;
  // The length comes from the bytes read, not from a terminator in the file.
  status = ParseCompanionConfig(AsciiStringView(text.Get(), size), &config, &errorLine);
  if (EFI_ERROR(status)) {
    CheckLine("zk-companion error: line %u: a setting is key=value, at most 8 a line, 16 lines",
              static_cast<UINT32>(errorLine));
    return status;
  }
  // Services are installed in file order, and the first failure ends the start-up.
  for (UINTN i = 0; i < config.serviceCount; ++i) {
    status = InstallService(config.services[i]);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // The control protocol goes in last, so its presence means that every configured line was
  // accepted. A service with install-at=late counts as accepted although its protocol is not
  // installed yet.
  status = InstallOn(gZkCheckControlProtocolGuid, &gControl);
  if (!EFI_ERROR(status)) {
    CheckLine("zk-companion: %u services", static_cast<UINT32>(config.serviceCount));
  }
  return status;
}

}  // namespace
}  // namespace zk::fwcheck

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // Has to come first, because ReadConfig calls through gBS right away.
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  return zk::fwcheck::StartCompanion(imageHandle);
}
