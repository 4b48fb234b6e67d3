/*
 * Carries out the firmware side of booting an option, mostly as independent steps that look up the
 * protocols they need on each call. The encrypted-disk test goes from the option's path to block
 * devices on the same disk, and only then reads sectors for the rules in BootRules. The
 * memory-type step compares this boot's statistics with the HOB, edits the HOB data in place and
 * stores those bytes through SetVariableReportingFailure, which sends a failure out as a status
 * code.
 */
#include "recovery/boot/BootSupport.h"

#include "platform/lib/ConfigTable.h"
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/HobLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/Memory.h"
#include "platform/uefi/protocol/BlockIo.h"
#include "platform/uefi/protocol/GraphicsOutput.h"
#include "platform/uefi/protocol/PciIo.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/BootImage.h"
#include "recovery/boot/BootImageFormat.h"
#include "recovery/boot/BootRules.h"
#include "recovery/core/DriverState.h"
#include "recovery/core/Policy.h"
#include "recovery/core/RecoveryVariables.h"
#include "recovery/ui/Dialogs.h"
#include "recovery/ui/RecoveryStrings.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {
namespace {

constexpr UINTN kMaxStatusCodeData = 0xFFFF;
// The statistics table ends with type EfiMaxMemoryType; this bounds the walk should it not.
constexpr UINTN kMaxMemoryTypeEntries = 64;
constexpr UINTN kMemoryTypeResetPcdToken = 2;
constexpr EFI_STRING_ID kStrSecureBootTitle = 2;
constexpr EFI_STRING_ID kStrSecureBootLine1 = 6;
constexpr EFI_STRING_ID kStrSecureBootLine2 = 7;

template <typename T>
T* Locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
}

EFI_STATUS ReportWithData(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA* data) {
  // The mask drops the severity bits, so an error code passes at any severity; the full type still
  // goes to the protocol.
  const UINT32 kind = type & EFI_STATUS_CODE_TYPE_MASK;
  if (kind != EFI_PROGRESS_CODE && kind != EFI_ERROR_CODE) {
    return EFI_UNSUPPORTED;
  }
  auto* statusCode = Locate<EFI_STATUS_CODE_RUNTIME_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  if (statusCode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return statusCode->ReportStatusCode(type, value, 0, &kRecoveryUiStringsGuid, data);
}

// The current memory-type statistics, up to and including their EfiMaxMemoryType entry.
ConstByteSpan CurrentMemoryTypes() {
  void* table = nullptr;
  if (EFI_ERROR(GetConfigurationTable(gEfiMemoryTypeInformationGuid, &table)) || table == nullptr) {
    return ConstByteSpan();
  }
  const auto* entries = static_cast<const EFI_MEMORY_TYPE_INFORMATION*>(table);
  UINTN count = 0;
  while (count < kMaxMemoryTypeEntries && entries[count].Type != EfiMaxMemoryType) {
    ++count;
  }
  return ConstByteSpan(static_cast<const UINT8*>(table), (count + 1) * sizeof(EFI_MEMORY_TYPE_INFORMATION));
}

// A copy of path cut at its first hard-drive node, naming the whole disk.
EFI_DEVICE_PATH_PROTOCOL* WholeDiskPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(path);
  if (copy == nullptr) {
    return nullptr;
  }
  for (EFI_DEVICE_PATH_PROTOCOL* node = copy; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
      // Only the copy is altered: a path of PCI, SATA and hard-drive nodes now ends after SATA. A
      // path without a hard-drive node is returned whole.
      SetDevicePathEndNode(node);
      break;
    }
  }
  return copy;
}

bool SameNode(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b) {
  // The length is compared first so that CompareMem never reads past the shorter node; the
  // compared bytes include the node header.
  const UINTN length = DevicePathNodeLength(a);
  return length == DevicePathNodeLength(b) && CompareMem(a, b, length) == 0;
}

// Every PCI node of disk is answered, in order, by the next PCI node of option with the same
// device and function; and disk's nodes appear as one run of equal nodes in option.
bool OptionIsOnDisk(const EFI_DEVICE_PATH_PROTOCOL* disk, const EFI_DEVICE_PATH_PROTOCOL* option) {
  // next only moves forward, and a PCI node that differs is not skipped: a disk behind device 1 is
  // refused at once when the option's first PCI node is device 2.
  const EFI_DEVICE_PATH_PROTOCOL* next = option;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = disk; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (!IsNode(node, HARDWARE_DEVICE_PATH, HW_PCI_DP)) {
      continue;
    }
    while (!IsDevicePathEnd(next) && !IsNode(next, HARDWARE_DEVICE_PATH, HW_PCI_DP)) {
      next = NextDevicePathNode(next);
    }
    // Offset 4 lies just past the type, subtype and length header; the two bytes there are the
    // function and the device. Readability is checked first because a short node might not hold
    // them.
    if (IsDevicePathEnd(next) || !IsNodeReadable(node) || !IsNodeReadable(next) ||
        CompareMem(reinterpret_cast<const UINT8*>(node) + 4, reinterpret_cast<const UINT8*>(next) + 4, 2) != 0) {
      return false;
    }
    next = NextDevicePathNode(next);
  }
  if (IsDevicePathEnd(disk)) {
    return true;
  }
  // The run may start at any node of the option. With disk A, B and option A, A, B, the first
  // start fails at its second node and the next one matches. Nodes left over in the option, such
  // as partition and file, don't matter.
  for (const EFI_DEVICE_PATH_PROTOCOL* start = option; !IsDevicePathEnd(start); start = NextDevicePathNode(start)) {
    const EFI_DEVICE_PATH_PROTOCOL* a = disk;
    const EFI_DEVICE_PATH_PROTOCOL* b = start;
    while (!IsDevicePathEnd(a) && !IsDevicePathEnd(b) && SameNode(a, b)) {
      a = NextDevicePathNode(a);
      b = NextDevicePathNode(b);
    }
    if (IsDevicePathEnd(a)) {
      return true;
    }
  }
  return false;
}

// Reads one block of the device's own block size; blocks beyond the last are refused.
bool ReadBlock(EFI_BLOCK_IO_PROTOCOL* blockIo, UINT64 lba, UINT8* buffer) {
  return lba <= blockIo->Media->LastBlock &&
         !EFI_ERROR(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, lba, blockIo->Media->BlockSize, buffer));
}

// Block 0 as an MBR: the first block of each partition record, or block 0 itself when no
// record starts there, holds a BitLocker volume.
bool HoldsBitLockerVolume(EFI_BLOCK_IO_PROTOCOL* blockIo) {
  const UINT32 blockSize = blockIo->Media->BlockSize;
  // The four partition records end at byte 510, so a smaller block could not be relied on to hold
  // them all.
  if (blockSize < 512) {
    return false;
  }
  PoolPtr<UINT8> mbr(static_cast<UINT8*>(AllocatePool(blockSize)));
  PoolPtr<UINT8> block(static_cast<UINT8*>(AllocatePool(blockSize)));
  if (!mbr || !block || !ReadBlock(blockIo, 0, mbr.Get())) {
    return false;
  }
  const ConstByteSpan master(mbr.Get(), blockSize);
  bool recordAtZero = false;
  for (UINTN i = 0; i < 4; ++i) {
    const UINT64 lba = MbrRecordStartLba(master, i);
    // An empty record starts at LBA 0, so its pass reads and tests block 0 itself. The final test
    // is therefore needed only when all four records start elsewhere.
    recordAtZero = recordAtZero || lba == 0;
    if (ReadBlock(blockIo, lba, block.Get()) && IsBitLockerBootSector(ConstByteSpan(block.Get(), blockSize))) {
      return true;
    }
  }
  return !recordAtZero && IsBitLockerBootSector(master);
}

// Reads the three class-code bytes of a PCI device (8-bit accesses): *usb tells a USB host
// controller (0C 03).
EFI_STATUS ReadUsbHostClass(EFI_HANDLE handle, bool* usb) {
  EFI_PCI_IO_PROTOCOL* pci = nullptr;
  UINT8 classCode[3] = {};
  EFI_STATUS status = gBS->HandleProtocol(handle, &gEfiPciIoProtocolGuid, reinterpret_cast<void**>(&pci));
  if (!EFI_ERROR(status)) {
    // The bytes arrive as programming interface, subclass, base class, which is why index 2 is
    // compared with 0C and index 1 with 03.
    status = pci->Pci.Read(pci, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, classCode);
  }
  *usb = !EFI_ERROR(status) && classCode[2] == PCI_CLASS_SERIAL && classCode[1] == PCI_CLASS_SERIAL_USB;
  return status;
}

}  // namespace

EFI_STATUS ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  return ReportWithData(type, value, nullptr);
}

EFI_STATUS SetVariableReportingFailure(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN size,
                                       const void* data) {
  const EFI_STATUS status = gRT->SetVariable(name, &guid, attributes, size, data);
  if (!EFI_ERROR(status)) {
    return status;
  }
  // The record's size field has 16 bits: the data is cut to what it can state.
  const UINT64 nameSize = StringView(name).Length() * sizeof(CHAR16) + sizeof(CHAR16);
  // The record holds the header struct, the name with its terminator, then the data. If the first
  // two take 100 bytes, at most 65535 - 100 = 65435 bytes of data follow.
  const UINT64 fixed = sizeof(VariableErrorStatusData) + nameSize;
  if (fixed > kMaxStatusCodeData) {
    return status;
  }
  const UINT64 dataBytes = Min<UINT64>(size, kMaxStatusCodeData - fixed);
  PoolPtr<UINT8> record(static_cast<UINT8*>(AllocateZeroPool(fixed + dataBytes)));
  if (!record) {
    return status;
  }
  VariableErrorStatusData header{};
  header.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts what follows the EFI_STATUS_CODE_DATA header, while DataSize below keeps the full
  // size even when the data was cut.
  header.Header.Size = static_cast<UINT16>(fixed + dataBytes - sizeof(EFI_STATUS_CODE_DATA));
  header.Header.Type = gStatusCodeDataTypeVariableGuid;
  header.VendorGuid = guid;
  header.NameSize = nameSize;
  header.DataSize = size;
  header.SetStatus = status;
  header.Attributes = attributes;
  CopyMem(record.Get(), &header, sizeof(header));
  CopyMem(record.Get() + sizeof(header), name, nameSize);
  if (dataBytes != 0) {
    CopyMem(record.Get() + fixed, data, dataBytes);
  }
  (void)ReportWithData(EFI_ERROR_CODE, BOOT_STATUS_SET_VARIABLE_ERROR,
                       reinterpret_cast<const EFI_STATUS_CODE_DATA*>(record.Get()));
  return status;
}

void SelectLargestGraphicsMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (gST->ConsoleOutHandle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid,
                                    reinterpret_cast<void**>(&gop))) ||
      gop == nullptr || gop->Mode == nullptr) {
    return;
  }
  UINT32 best = 0;
  UINT32 bestWidth = 0;
  UINT32 bestHeight = 0;
  bool found = false;
  for (UINT32 mode = 0; mode < gop->Mode->MaxMode; ++mode) {
    UINTN infoSize = 0;
    PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> info;
    if (EFI_ERROR(gop->QueryMode(gop, mode, &infoSize, info.Receive())) || !info) {
      continue;
    }
    const UINT32 width = info->HorizontalResolution;
    const UINT32 height = info->VerticalResolution;
    // 1920 x 1080 beats 1600 x 1200 because width decides first. The strict comparisons keep the
    // lower mode number when sizes are equal.
    if (!found || width > bestWidth || (width == bestWidth && height > bestHeight)) {
      best = mode;
      bestWidth = width;
      bestHeight = height;
      found = true;
    }
  }
  (void)gop->SetMode(gop, best);
}

void UpdateMemoryTypeInformation() {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  (void)GetBootMode(&bootMode);
  if (bootMode == BOOT_IN_RECOVERY_MODE) {
    return;
  }
  const bool defaultSettings = bootMode == BOOT_WITH_DEFAULT_SETTINGS;
  bool existed = false;
  if (!defaultSettings) {
    // A zero-size read fetches nothing: EFI_BUFFER_TOO_SMALL shows that the variable exists. Under
    // default settings the test is skipped and existed stays false, which leads to a write below
    // even without a change and rules out the reset.
    UINTN size = 0;
    existed = gRT->GetVariable(u"MemoryTypeInformation", &gEfiMemoryTypeInformationGuid, nullptr, &size, nullptr) ==
              EFI_BUFFER_TOO_SMALL;
  }
  const ConstByteSpan current = CurrentMemoryTypes();
  const ByteSpan previous = FindGuidHobData(gEfiMemoryTypeInformationGuid);
  if (current.Empty() || previous.Empty()) {
    return;
  }
  // previous points into the HOB itself, so this edits it there, and the same bytes are then
  // written to the variable.
  const bool changed = UpdateMemoryTypeEntries(previous, current, defaultSettings);
  if (!changed && existed) {
    return;
  }
  const EFI_STATUS status =
      SetVariableReportingFailure(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid,
                                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, previous.Size(),
                                  previous.Data());
  // The reset waits for a successful write: after a failed one the old sizes would still stand,
  // and the machine could reset again on every boot.
  if (!EFI_ERROR(status) && existed && GetPcdBoolEx(gZkMemoryTypePcdTokenSpaceGuid, kMemoryTypeResetPcdToken)) {
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}

BOOLEAN TargetsEncryptedDisk(const LoadOption* option) {
  if (option == nullptr || option->FilePath == nullptr) {
    return FALSE;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> target(DuplicateDevicePath(option->FilePath));
  // A path that starts with a hard-drive node names a partition but no disk hardware, so it must
  // be expanded before it can match a disk path. target gives up ownership meanwhile because the
  // call may replace the pointer.
  if (target && IsNode(target.Get(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    EFI_DEVICE_PATH_PROTOCOL* expanded = target.Release();
    ExpandHardDriveShortForm(&expanded);
    target.Reset(expanded);
  }
  if (!target || !AreNodesReadable(target.Get())) {
    return FALSE;
  }
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, handles.Receive()))) {
    return FALSE;
  }
  for (UINTN i = 0; i < count; ++i) {
    EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &gEfiBlockIoProtocolGuid, reinterpret_cast<void**>(&blockIo))) ||
        blockIo == nullptr || blockIo->Media == nullptr || blockIo->Media->RemovableMedia) {
      continue;
    }
    // Partition handles are examined too. Cutting their path to the disk lets a volume on any
    // partition count for an option on the same disk, and block 0 read through such a handle is
    // the partition's own first sector, so the volume need not be listed in an MBR.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> disk(WholeDiskPath(DevicePathFromHandle(handles[i])));
    if (disk && OptionIsOnDisk(disk.Get(), target.Get()) && HoldsBitLockerVolume(blockIo)) {
      return TRUE;
    }
  }
  return FALSE;
}

bool IsUsbHostControllerHandle(EFI_HANDLE handle) {
  bool usb = false;
  return !EFI_ERROR(ReadUsbHostClass(handle, &usb)) && usb;
}

EFI_STATUS ConnectUsbHostControllers() {
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &count, handles.Receive());
  if (EFI_ERROR(status)) {
    return status;
  }
  for (UINTN i = 0; i < count; ++i) {
    bool usb = false;
    // status is overwritten for each device: a failure doesn't end the loop, and shows in the
    // result only when it belongs to the last device.
    status = ReadUsbHostClass(handles[i], &usb);
    if (!EFI_ERROR(status) && usb) {
      status = gBS->ConnectController(handles[i], nullptr, nullptr, TRUE);
    }
  }
  return status;
}

void ApplyTokenLoadOptions(EFI_LOADED_IMAGE_PROTOCOL* image) {
  UINT16 marker = 0;
  if (image == nullptr || !IsTokenRequest(image->LoadOptions, image->LoadOptionsSize, &marker)) {
    return;
  }
  WriteLe16(gLoadOptionReplacement, marker);
  CopyMem(gLoadOptionReplacement + sizeof(UINT16), gRequestToken, sizeof(gRequestToken));
  // The image now refers to the shared buffer instead of a copy, so the contents must stay until
  // the image has read them; a later call overwrites them.
  image->LoadOptions = gLoadOptionReplacement;
  image->LoadOptionsSize = kLoadOptionReplacementSize;
}

void SecureBootViolationPrompt() {
  // The prompt waits for Enter, which nobody would press in unattended mode.
  if (IsUnattendedMode()) {
    return;
  }
  PoolPtr<UINT8> secureBoot;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariable(u"SecureBoot", gEfiGlobalVariableGuid, &secureBoot, &size)) || size < 1 ||
      secureBoot[0] != 1) {
    return;
  }
  auto* prompt = Locate<ConfirmationPromptProtocol>(gConfirmationPromptProtocolGuid);
  EFI_HII_HANDLE strings = nullptr;
  // In this order the string set is registered only once there is a prompt to use it, so this
  // return leaves nothing to remove.
  if (prompt == nullptr ||
      EFI_ERROR(RegisterStringSet(SecureBootPromptStrings, kSecureBootPromptStringsGuid, &strings))) {
    return;
  }
  {
    // The inner scope frees the three strings before RemoveStringSet runs; if one is missing, the
    // message is skipped but the set is still removed.
    PoolPtr<CHAR16> title(GetStringWithFallback(strings, kStrSecureBootTitle));
    PoolPtr<CHAR16> line1(GetStringWithFallback(strings, kStrSecureBootLine1));
    PoolPtr<CHAR16> line2(GetStringWithFallback(strings, kStrSecureBootLine2));
    if (title && line1 && line2) {
      const CHAR16* lines[] = {line1.Get(), line2.Get()};
      const EFI_INPUT_KEY enter = {0, u'\r'};
      UINT64 output = 0;
      ClaimDisplay();
      (void)prompt->WaitForKey(title.Get(), lines, 2, &enter, 1, 0, 0, &output, 1);
      ReleaseDisplay();
    }
  }
  RemoveStringSet(strings);
}

}  // namespace zk::recovery
