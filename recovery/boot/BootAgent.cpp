/*
 * Boots one load option from start to finish: RunBoot settles the option's Boot#### number,
 * publishes it in BootCurrent, loads the image through GetBootImage, hands it the option's data
 * and starts it. A failure in the permission check, the numbering or the loading is left in the
 * option's BootStatus and ends the boot there. BootRecoveryAgent builds a temporary option for the
 * agent file on a volume and sends it through the same BootLoadOption path. The started flag
 * separates a boot that stopped before StartImage from an image that ran and came back with an
 * error.
 */
#include "recovery/boot/BootAgent.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/FirmwareVolume2.h"
#include "platform/uefi/pi/StatusCode.h"
#include "platform/uefi/protocol/BootLogo.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "platform/vendor/NetworkServiceProtocols.h"
#include "platform/vendor/PlatformStateProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/BootImage.h"
#include "recovery/boot/BootSupport.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "recovery/core/InfoLog.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

constexpr UINT32 kLoadOptionActive = 0x00000001;
// Bits 8 to 12 of the attributes: 0x00000001 masks to 0, the boot category, while 0x00000101 masks
// to 0x100 and gets no memory type update in RunBoot.
constexpr UINT32 kLoadOptionCategoryMask = 0x00001F00;
constexpr UINT32 kLoadOptionCategoryBoot = 0;
constexpr UINTN kMemoryTypeUpdatePcdToken = 554;
constexpr UINTN kEncryptedDiskSettingPcdToken = 545;
constexpr UINTN kUsbHostConnectedPcdToken = 457;
constexpr UINT32 kEncryptedDiskBootSetting = 2;
// In seconds, the unit SetWatchdogTimer takes: a started image has five minutes before the
// platform resets, unless it changes the timer itself. RunBoot disarms it once StartImage returns.
constexpr UINTN kWatchdogSeconds = 300;
// Zero-based, so the variable must hold at least 20 bytes before this one may be read.
constexpr UINTN kFactoryConfigEncryptedDiskByte = 19;
constexpr UINT32 kInfoLogBootFailed = 5;

// Empty because the event exists just to signal its group, yet CreateEventEx refuses an
// EVT_NOTIFY_SIGNAL event that has no notify function.
void EFIAPI ReadyToBootNotify(EFI_EVENT, void*) {}

bool IsBbsPath(const EFI_DEVICE_PATH_PROTOCOL* path) { return path->Type == BBS_DEVICE_PATH; }

// The lowest number neither in BootOrder nor BootNext whose Boot#### is absent or already holds
// this option: a foreign Boot#### that BootOrder does not list is never overwritten.
EFI_STATUS FreeBootOptionNumberFor(const LoadOption& option, UINT16* number) {
  PoolPtr<UINT8> order;
  UINTN orderSize = 0;
  // A missing or unreadable BootOrder counts as an empty list; the search then rests on BootNext
  // and on which Boot#### variables exist.
  if (EFI_ERROR(ReadVariable(u"BootOrder", gEfiGlobalVariableGuid, &order, &orderSize))) {
    orderSize = 0;
  }
  PoolPtr<UINT8> used(static_cast<UINT8*>(AllocateZeroPool(kOptionNumberBitmapBytes)));
  if (!used) {
    return EFI_OUT_OF_RESOURCES;
  }
  // One bit per option number: 0x0013 is 19, so it sets bit 3 of byte 2.
  auto mark = [&used](UINT16 n) { used[n / 8] = static_cast<UINT8>(used[n / 8] | (1u << (n % 8))); };
  // A trailing odd byte is ignored: with 5 bytes the loop reads the entries at offsets 0 and 2.
  for (UINTN i = 0; i + sizeof(UINT16) <= orderSize; i += sizeof(UINT16)) {
    mark(ReadLe16(order.Get() + i));
  }
  PoolPtr<UINT8> next;
  UINTN nextSize = 0;
  if (!EFI_ERROR(ReadVariable(u"BootNext", gEfiGlobalVariableGuid, &next, &nextSize)) && nextSize >= 2) {
    mark(ReadLe16(next.Get()));
  }
  // The counter is wider than an option number because a UINT16 would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (UINT32 n = 0; n <= 0xFFFF; ++n) {
    if ((used[n / 8] & (1u << (n % 8))) != 0) {
      continue;
    }
    LoadOption existing{};
    const EFI_STATUS status = ReadBootOption(static_cast<UINT16>(n), &existing);
    if (status == EFI_NOT_FOUND) {
      *number = static_cast<UINT16>(n);
      return EFI_SUCCESS;
    }
    // A memory shortage says nothing about what this Boot#### holds, so the search stops instead
    // of passing over a number that may already be this option's.
    if (status == EFI_OUT_OF_RESOURCES) {
      return status;
    }
    // Other read errors leave this false, so a Boot#### that exists but cannot be read is skipped
    // and keeps its contents.
    const bool same = !EFI_ERROR(status) && LoadOptionsEqual(option, existing, true);
    FreeLoadOption(&existing);
    if (same) {
      *number = static_cast<UINT16>(n);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// The option's Boot#### number: its own when BootOrder lists it, else a free one written now.
EFI_STATUS RecordBootOption(const LoadOption& option, UINT16* number) {
  // The result is 64 bits wide and counts as a number only below kUnassignedOptionNumber, so it
  // has to be compared before it is narrowed to 16 bits.
  const UINT64 found = FindBootOptionNumber(&option);
  if (found < kUnassignedOptionNumber) {
    *number = static_cast<UINT16>(found);
    return EFI_SUCCESS;
  }
  EFI_STATUS status = FreeBootOptionNumberFor(option, number);
  if (EFI_ERROR(status)) {
    return status;
  }
  LoadOption numbered = option;  // shares the caller's buffers; the caller's record stays unassigned
  numbered.OptionNumber = *number;
  return WriteLoadOptionVariable(&numbered);
}

void SignalReadyToBoot() {
  EventGuard event;
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr,
                                    &gEfiEventReadyToBootGuid, event.Receive()))) {
    (void)gBS->SignalEvent(event.Get());
  }
  (void)ReportBootStatusCode(EFI_PROGRESS_CODE, BOOT_STATUS_READY_TO_BOOT);
}

bool IsInFirmwareVolume(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // LocateDevicePath advances this pointer and leaves the nodes alone, which is why the const may
  // be cast away. Success means that some leading part of the path is a firmware volume.
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE handle = nullptr;
  return !EFI_ERROR(gBS->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &rest, &handle));
}

// Finds, reads and loads the option's image. EFI_NOT_FOUND without an image; LoadImage's status
// when it refuses one (a handle it returned anyway is unloaded).
EFI_STATUS LoadOptionImage(const LoadOption& option, EFI_HANDLE* image) {
  // GetBootImage frees and replaces the path it is given, so it works on a copy and the option
  // keeps its own FilePath.
  EFI_DEVICE_PATH_PROTOCOL* path = DuplicateDevicePath(option.FilePath);
  UINTN size = 0;
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(GetBootImage(&path, &size)));
  // Taken over only after the call: an earlier owner would still hold the first copy, which
  // GetBootImage may have freed by then.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> fullPath(path);
  if (!buffer) {
    (void)ReportBootStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, BOOT_STATUS_LOAD_ERROR);
    return EFI_NOT_FOUND;
  }
  (void)ReportBootStatusCode(EFI_PROGRESS_CODE, BOOT_STATUS_IMAGE_LOAD);
  *image = nullptr;
  // TRUE marks the request as coming from the boot manager. The image comes from the buffer, and
  // the path goes along so that the loaded image is tied to its device.
  const EFI_STATUS status = gBS->LoadImage(TRUE, gImageHandle, fullPath.Get(), buffer.Get(), size, image);
  if (!EFI_ERROR(status)) {
    return status;
  }
  // Firmware keeps an image that failed verification loaded, so that it could still be started
  // with explicit consent; nothing here asks for that.
  if (status == EFI_SECURITY_VIOLATION && *image != nullptr) {
    (void)gBS->UnloadImage(*image);
  }
  *image = nullptr;
  if (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED) {
    SecureBootViolationPrompt();
  }
  (void)ReportBootStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, BOOT_STATUS_LOAD_ERROR);
  return status;
}

// The boot setting an encrypted-disk boot changes, and its value to restore.
struct BootSettingChange {
  // Non-null only while there is a value to put back. Restore clears it, so a second call does
  // nothing.
  BootSettingProtocol* Setting = nullptr;
  UINT32 Previous = 0;
  void Restore() {
    if (Setting != nullptr) {
      UINT32 value = Previous;
      (void)Setting->SetSetting(&value);
      Setting = nullptr;
    }
  }
};

void PrepareEncryptedDiskBoot(BootSettingChange* change) {
  PoolPtr<UINT8> flags;
  UINTN size = 0;
  // The order of the tests matters: the flag byte is looked at only once the read has succeeded
  // and the size covers it.
  if (!EFI_ERROR(ReadVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, &flags, &size)) &&
      size > kFactoryConfigEncryptedDiskByte && flags[kFactoryConfigEncryptedDiskByte] != 0 &&
      GetPcdBool(kEncryptedDiskSettingPcdToken)) {
    BootSettingProtocol* setting = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gBootSettingProtocolGuid, nullptr, reinterpret_cast<void**>(&setting))) &&
        !EFI_ERROR(setting->GetSetting(&change->Previous))) {
      UINT32 value = kEncryptedDiskBootSetting;
      (void)setting->SetSetting(&value);
      change->Setting = setting;
    }
  }
  // The flag is set only after the controllers were connected, so a failed attempt is made again
  // at the next such boot, while a successful one is not repeated.
  if (IsFastBootInEffect() && !GetPcdBool(kUsbHostConnectedPcdToken) && !EFI_ERROR(ConnectUsbHostControllers())) {
    (void)SetPcdBoolDefault(kUsbHostConnectedPcdToken, true);
  }
}

void ClearBootLogo() {
  EFI_BOOT_LOGO_PROTOCOL* logo = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiBootLogoProtocolGuid, nullptr, reinterpret_cast<void**>(&logo)))) {
    (void)logo->SetBootLogo(logo, nullptr, 0, 0, 0, 0);
  }
}

// Steps from the permission check to StartImage and back; *started once StartImage ran.
void RunBoot(LoadOption* option, BOOLEAN* started) {
  if (option->FilePath == nullptr) {
    option->BootStatus = EFI_INVALID_PARAMETER;
    return;
  }
  if (!IsBootAllowed(option)) {
    option->BootStatus = EFI_UNSUPPORTED;
    return;
  }
  UINT16 number = 0;
  EFI_STATUS status = RecordBootOption(*option, &number);
  if (EFI_ERROR(status)) {
    option->BootStatus = status;
    return;
  }
  // Deleted before the image is loaded, so a one-time boot that fails or hangs is not chosen again
  // at the next start.
  if (option->IsBootNext) {
    (void)gRT->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, 0, 0, nullptr);
  }
  (void)SetVariableReportingFailure(u"BootCurrent", gEfiGlobalVariableGuid, kBsRt, sizeof(number), &number);
  // Signalled before the image is read, and left out for an option whose file lies in a firmware
  // volume.
  if (!IsInFirmwareVolume(option->FilePath)) {
    SignalReadyToBoot();
  }
  const bool bbs = IsBbsPath(option->FilePath);
  EFI_HANDLE image = nullptr;
  if (!bbs) {
    status = LoadOptionImage(*option, &image);
    if (EFI_ERROR(status)) {
      option->BootStatus = status;
      return;
    }
  }
  // From here the image is ours to start or unload.
  ScopeGuard unloadImage([&image] {
    if (image != nullptr) {
      (void)gBS->UnloadImage(image);
    }
  });
  if ((option->Attributes & kLoadOptionCategoryMask) == kLoadOptionCategoryBoot && GetPcdBool(kMemoryTypeUpdatePcdToken)) {
    UpdateMemoryTypeInformation();
  }
  BootSettingChange setting;
  // Guards run in reverse order, so an early return first restores the setting and then unloads
  // the image.
  ScopeGuard restoreSetting([&setting] { setting.Restore(); });
  if (TargetsEncryptedDisk(option)) {
    PrepareEncryptedDiskBoot(&setting);
  }
  if (bbs) {
    // No legacy boot handler exists here.
    option->BootStatus = EFI_UNSUPPORTED;
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&loaded));
  if (EFI_ERROR(status)) {
    option->BootStatus = status;
    return;
  }
  // The image gets a pointer to the option's own buffer, so the option must stay allocated until
  // StartImage returns.
  loaded->LoadOptionsSize = option->OptionalDataSize;
  loaded->LoadOptions = option->OptionalData;
  // Comes after the two assignments above, which would otherwise overwrite whatever it puts in
  // those fields.
  ApplyTokenLoadOptions(loaded);
  loaded->ParentHandle = nullptr;  // as if the firmware boot manager had loaded it
  (void)gBS->SetWatchdogTimer(kWatchdogSeconds, 0, 0, nullptr);
  (void)ReportBootStatusCode(EFI_PROGRESS_CODE, BOOT_STATUS_IMAGE_START);
  *started = TRUE;
  unloadImage.Dismiss();  // StartImage unloads what it started when it returns
  status = gBS->StartImage(image, &option->ExitDataSize, reinterpret_cast<CHAR16**>(&option->ExitData));
  // Done at once rather than at the end of the scope, so the old setting is back before the
  // remaining clean-up. The guard then finds nothing left to restore.
  setting.Restore();
  option->BootStatus = status;
  if (EFI_ERROR(status)) {
    (void)ReportBootStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, BOOT_STATUS_START_ERROR);
  }
  (void)gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  ClearBootLogo();
  (void)gRT->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

}  // namespace

EFI_STATUS BootLoadOption(LoadOption* option, BOOLEAN* started) {
  BOOLEAN ran = FALSE;
  // This return leaves *started untouched, so a caller that reads it must have set it beforehand.
  if (option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsNetworkOption(option)) {
    NetworkStartProtocol* network = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gNetworkStartProtocolGuid, nullptr, reinterpret_cast<void**>(&network)))) {
      (void)network->Start();
    }
    (void)gST->ConOut->ClearScreen(gST->ConOut);
  }
  RunBoot(option, &ran);
  if (started != nullptr) {
    *started = ran;
  }
  return gST->ConOut->ClearScreen(gST->ConOut);
}

EFI_STATUS BootRecoveryAgent(EFI_HANDLE volume) {
  LoadOption option{};
  // Stands when FileDevicePath yields no path, which is thereby reported as a lack of memory.
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  {
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(FileDevicePath(volume, kRecoveryAgentFile));
    if (path) {
      status = InitializeLoadOption(&option, kUnassignedOptionNumber, kLoadOptionTypeBoot, kLoadOptionActive,
                                    kRecoveryAgentFile, path.Get(), nullptr, 0, nullptr);
    }
  }
  if (EFI_ERROR(status)) {
    (void)RecordInfoLogEvent(kInfoLogBootFailed);
    return status;
  }
  SelectLargestGraphicsMode();
  (void)gST->ConOut->ClearScreen(gST->ConOut);
  BOOLEAN started = FALSE;
  (void)BootLoadOption(&option, &started);
  // Taken before the option is released, since BootStatus is part of it.
  status = started ? EFI_SUCCESS : option.BootStatus;
  FreePool(option.ExitData);
  FreeLoadOption(&option);
  return status;
}

}  // namespace zk::recovery
