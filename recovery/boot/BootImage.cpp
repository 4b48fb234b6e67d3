/*
 * Turns a boot device path into an image in pool and rewrites the path to the one the image was
 * really read from. GetBootImage connects the path, expands a hard-drive, USB or firmware volume
 * short form, and lets ReadFileByDevicePath read through the first suitable protocol; if that
 * yields nothing, it tries the default boot file of a volume on the device. Functions that take a
 * path by double pointer own it: they may free it and leave a replacement or null, so callers must
 * read the pointer again. The HDDP variable carries resolved partition paths from one boot to the
 * next.
 */
#include "recovery/boot/BootImage.h"

#include "platform/lib/ConfigTable.h"
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/FileLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/DxeServices.h"
#include "platform/uefi/pi/FirmwareVolume2.h"
#include "platform/uefi/protocol/BlockIo.h"
#include "platform/uefi/protocol/LoadFile.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "platform/uefi/protocol/PciIo.h"
#include "platform/uefi/protocol/UsbIo.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/BootImageFormat.h"
#include "recovery/boot/BootSupport.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

using PathPtr = PoolPtr<EFI_DEVICE_PATH_PROTOCOL>;

// An end node is a bare header with no data behind it.
constexpr UINTN kEndNodeBytes = kDevicePathNodeHeaderSize;
// A default file larger than this is no boot loader this code would load into pool.
constexpr UINT64 kMaxImageBytes = 1ull << 31;

// Null when the handle lacks the protocol. The interface belongs to the handle, so callers neither
// free nor close it.
template <typename T>
T* HandleInterface(EFI_HANDLE handle, const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->HandleProtocol(handle, &guid, &interface)) ? nullptr : static_cast<T*>(interface);
}

bool HasProtocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  void* interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(handle, &guid, &interface));
}

// The handle carrying guid with the longest prefix of path, and the rest of path behind it.
bool LocateOnPath(const EFI_GUID& guid, const EFI_DEVICE_PATH_PROTOCOL* path, EFI_HANDLE* handle,
                  const EFI_DEVICE_PATH_PROTOCOL** remaining) {
  // For a path of controller, partition and file, a search for the file system protocol gives the
  // partition's handle and leaves this pointer at the file node. On failure *remaining is not
  // written.
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  if (EFI_ERROR(gBS->LocateDevicePath(&guid, &rest, handle))) {
    return false;
  }
  *remaining = rest;
  return true;
}

// The DXE dispatcher answers EFI_NOT_FOUND when no further driver could be started.
// ConnectDevicePath needs that answer to end its loop.
EFI_STATUS Dispatch() {
  void* table = nullptr;
  if (EFI_ERROR(GetConfigurationTable(gEfiDxeServicesTableGuid, &table)) || table == nullptr) {
    return EFI_NOT_FOUND;
  }
  return static_cast<EFI_DXE_SERVICES*>(table)->Dispatch();
}

// Bytes of path without its end node.
UINTN BytesBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = GetDevicePathSize(path);
  // A path of 50 bytes gives 46. A size too small for an end node gives 0, since the subtraction
  // would wrap to a huge count.
  return size < kEndNodeBytes ? 0 : size - kEndNodeBytes;
}

// The nodes of prefixBytes bytes of path are the first nodes of candidate.
bool BeginsWith(const EFI_DEVICE_PATH_PROTOCOL* candidate, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN prefixBytes) {
  // The length is compared first, so CompareMem does not run past the end of a shorter candidate.
  // With prefixBytes 0 any candidate that exists matches, which is the case for a USB short form
  // at the very start of a path.
  return candidate != nullptr && BytesBeforeEnd(candidate) >= prefixBytes &&
         CompareMem(candidate, path, prefixBytes) == 0;
}

// A pool copy of bytes bytes of nodes closed by an end node.
EFI_DEVICE_PATH_PROTOCOL* TerminatedCopy(const void* nodes, UINTN bytes) {
  // With 42 bytes of nodes this allocates 46 and places the end node at offset 42. The copy is
  // needed because a cached instance is passed in without an end node of its own.
  auto* copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocatePool(bytes + kEndNodeBytes));
  if (copy != nullptr) {
    CopyMem(copy, nodes, bytes);
    SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(copy) + bytes));
  }
  return copy;
}

// ---- Hard-drive short form ----

const EFI_DEVICE_PATH_PROTOCOL* FirstHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return FindNode(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

void WriteHddp(const EFI_DEVICE_PATH_PROTOCOL* front, ConstByteSpan cache) {
  // Room for the new front entry and the whole old cache together. The capacity goes along in the
  // span so that the builder knows its limit, and a result of 0 leaves the variable as it is.
  const UINTN capacity = GetDevicePathSize(front) + cache.Size();
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(capacity)));
  if (!buffer) {
    return;
  }
  const UINTN size = BuildHddpCache(front, cache, ByteSpan(buffer.Get(), capacity));
  if (size != 0) {
    // A failed cache write only costs the next boot a full search.
    (void)gRT->SetVariable(u"HDDP", &gHddpVariableGuid, kNvBsRt, size, buffer.Get());
  }
}

// The cached partition path that resolves shortForm, connected; written to the front of the
// cache when it was not there already.
EFI_DEVICE_PATH_PROTOCOL* ExpandFromCache(const EFI_DEVICE_PATH_PROTOCOL* shortForm, ConstByteSpan cache) {
  UINTN offset = 0;
  ConstByteSpan instance;
  // The index only records whether the hit was already the first entry. In that case the variable
  // is not rewritten, which spares a flash write on the usual boot.
  for (UINTN index = 0; NextHddpInstance(cache, &offset, &instance); ++index) {
    PathPtr partition(TerminatedCopy(instance.Data(), instance.Size()));
    if (!partition) {
      return nullptr;
    }
    // The nodes are compared before anything is connected, because connecting is the slow part. An
    // entry whose path no longer connects is skipped, as the disk may now sit behind another
    // controller.
    if (!HardDriveNodesMatch(FirstHardDriveNode(partition.Get()), shortForm) ||
        EFI_ERROR(ConnectDevicePath(partition.Get()))) {
      continue;
    }
    // The partition path already ends in the hard-drive node, so the short form contributes only
    // what follows its first node: a cached controller/disk/HD and a short form HD/file give
    // controller/disk/HD/file.
    EFI_DEVICE_PATH_PROTOCOL* expanded = AppendDevicePath(partition.Get(), NextDevicePathNode(shortForm));
    if (expanded != nullptr && index != 0) {
      WriteHddp(partition.Get(), cache);
    }
    return expanded;
  }
  return nullptr;
}

// The first Block I/O partition that resolves shortForm, after connecting everything; put in
// front of the cache.
EFI_DEVICE_PATH_PROTOCOL* ExpandBySearch(const EFI_DEVICE_PATH_PROTOCOL* shortForm, ConstByteSpan cache) {
  // Block I/O handles exist only for devices whose drivers are connected, so this slow step must
  // come before the handles are listed.
  ConnectAllControllers();
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, handles.Receive()))) {
    return nullptr;
  }
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* partition = DevicePathFromHandle(handles[i]);
    if (!HardDriveNodesMatch(FirstHardDriveNode(partition), shortForm)) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL* expanded = AppendDevicePath(partition, NextDevicePathNode(shortForm));
    if (expanded != nullptr) {
      WriteHddp(partition, cache);
    }
    // The first match ends the search even when the append failed for lack of memory; the caller
    // then gets null.
    return expanded;
  }
  return nullptr;
}

// ---- USB short forms ----

bool UsbDeviceMatches(EFI_USB_IO_PROTOCOL* usb, const EFI_DEVICE_PATH_PROTOCOL* node) {
  EFI_USB_DEVICE_DESCRIPTOR device{};
  EFI_USB_INTERFACE_DESCRIPTOR interface{};
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &device)) ||
      EFI_ERROR(usb->UsbGetInterfaceDescriptor(usb, &interface))) {
    return false;
  }
  // A class node is settled by the descriptors alone, so the serial number strings are requested
  // only for the other kind of node.
  if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) {
    return UsbClassMatches(node, device, interface);
  }
  if (!UsbWwidIdsMatch(node, device, interface)) {
    return false;
  }
  UINT16* languages = nullptr;
  UINT16 tableBytes = 0;
  // The language table belongs to the USB I/O instance; only the strings are the caller's.
  if (EFI_ERROR(usb->UsbGetSupportedLanguages(usb, &languages, &tableBytes)) || languages == nullptr ||
      tableBytes < sizeof(UINT16)) {
    return false;
  }
  // The table length is in bytes, so 4 bytes are two languages. A device may return its serial
  // number under just one of them, hence a try for each until one matches.
  for (UINTN i = 0; i < tableBytes / sizeof(UINT16); ++i) {
    PoolPtr<CHAR16> serial;
    if (!EFI_ERROR(usb->UsbGetStringDescriptor(usb, languages[i], device.StrSerialNumber, serial.Receive())) &&
        UsbSerialMatches(node, serial.Get())) {
      return true;
    }
  }
  return false;
}

// Tries every USB device under the nodes before node that matches it, with the nodes after it.
void* BootImageFromUsbDevices(EFI_DEVICE_PATH_PROTOCOL** path, const EFI_DEVICE_PATH_PROTOCOL* node, UINTN* size) {
  // The node must point into *path. At the very start the distance is 0 and every USB device
  // passes the prefix test; otherwise just the devices below the leading nodes do.
  const UINTN prefixBytes = static_cast<UINTN>(reinterpret_cast<const UINT8*>(node) - reinterpret_cast<UINT8*>(*path));
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiUsbIoProtocolGuid, nullptr, &count, handles.Receive()))) {
    return nullptr;
  }
  for (UINTN i = 0; i < count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL* devicePath = DevicePathFromHandle(handles[i]);
    auto* usb = HandleInterface<EFI_USB_IO_PROTOCOL>(handles[i], gEfiUsbIoProtocolGuid);
    if (usb == nullptr || !BeginsWith(devicePath, *path, prefixBytes) || !UsbDeviceMatches(usb, node)) {
      continue;
    }
    // The device's full path takes the place of the leading nodes and the short-form node; the
    // nodes behind it, such as a file path, are kept.
    EFI_DEVICE_PATH_PROTOCOL* candidate = AppendDevicePath(devicePath, NextDevicePathNode(node));
    if (candidate == nullptr) {
      continue;
    }
    // This call owns the candidate from here on. On failure it has freed it and set it to null, so
    // the loop can move on without freeing anything.
    void* image = GetBootImage(&candidate, size);
    if (image != nullptr) {
      // The original path is freed only on success: until then the node points into it, and the
      // next device still has to be compared with that node.
      FreePool(*path);
      *path = candidate;
      return image;
    }
  }
  return nullptr;
}

// Offers the short form to every USB host controller, so that the device it names appears.
void ConnectUsbShortForm(EFI_DEVICE_PATH_PROTOCOL* path) {
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &count, handles.Receive()))) {
    return;
  }
  for (UINTN i = 0; i < count; ++i) {
    // The path is passed as the remaining device path and the connect is not recursive, so the
    // controller's driver can limit itself to the device that is named.
    if (IsUsbHostControllerHandle(handles[i])) {
      (void)gBS->ConnectController(handles[i], nullptr, path, FALSE);
    }
  }
}

void* BootImageFromUsbShortForm(EFI_DEVICE_PATH_PROTOCOL** path, const EFI_DEVICE_PATH_PROTOCOL* node, UINTN* size) {
  void* image = BootImageFromUsbDevices(path, node, size);
  // Controllers are offered the path only when it begins with the USB node, because a remaining
  // device path has to start right below the controller. The failed first pass left *path alone,
  // so the node is still valid for the second, which lists the handles afresh.
  if (image == nullptr && node == *path) {
    ConnectUsbShortForm(*path);
    image = BootImageFromUsbDevices(path, node, size);
  }
  if (image == nullptr) {
    FreePool(*path);
    *path = nullptr;
  }
  return image;
}

// ---- Firmware volumes ----

bool IsFirmwareVolumeShortForm(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Matches exactly a memory-mapped node, a file node and the end. A path with more nodes is left
  // as it is.
  if (!IsNode(path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
    return false;
  }
  const EFI_DEVICE_PATH_PROTOCOL* file = NextDevicePathNode(path);
  return IsNode(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && IsDevicePathEnd(NextDevicePathNode(file));
}

bool FvFileName(const EFI_DEVICE_PATH_PROTOCOL* node, EFI_GUID* name) {
  // The length is checked before the 16-byte name is read, and it is copied out because nodes are
  // packed and the name may lie unaligned.
  if (!IsNode(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) || !IsNodeReadable(node)) {
    return false;
  }
  CopyMem(name, reinterpret_cast<const UINT8*>(node) + kDevicePathNodeHeaderSize, sizeof(EFI_GUID));
  return true;
}

bool VolumeHoldsFile(EFI_HANDLE volume, const EFI_GUID& name) {
  auto* fv = HandleInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(volume, gEfiFirmwareVolume2ProtocolGuid);
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  // No buffer: only the file's presence and size are asked for.
  return fv != nullptr && !EFI_ERROR(fv->ReadFile(fv, &name, nullptr, &size, &type, &attributes, &authentication));
}

// The volume's path followed by the file node, when the volume holds the file.
EFI_DEVICE_PATH_PROTOCOL* PathInVolume(EFI_HANDLE volume, const EFI_DEVICE_PATH_PROTOCOL* fileNode,
                                       const EFI_GUID& name) {
  const EFI_DEVICE_PATH_PROTOCOL* volumePath = DevicePathFromHandle(volume);
  if (volumePath == nullptr || !VolumeHoldsFile(volume, name)) {
    return nullptr;
  }
  return AppendDevicePathNode(volumePath, fileNode);
}

// Consumes *path; leaves the path of a volume that holds the file, or nullptr.
void ResolveFirmwareVolumePath(EFI_DEVICE_PATH_PROTOCOL** path) {
  // Relies on the caller having checked the path with IsFirmwareVolumeShortForm, so that a second
  // node exists.
  const EFI_DEVICE_PATH_PROTOCOL* fileNode = NextDevicePathNode(*path);
  EFI_GUID name;
  EFI_HANDLE volume = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (!FvFileName(fileNode, &name)) {
    FreePool(*path);
    *path = nullptr;
    return;
  }
  // When a volume is still found at the recorded address, it alone decides: the path stays as it
  // is if the volume holds the file and becomes null if not, with no search elsewhere.
  if (LocateOnPath(gEfiFirmwareVolume2ProtocolGuid, *path, &volume, &remaining)) {
    if (!VolumeHoldsFile(volume, name)) {
      FreePool(*path);
      *path = nullptr;
    }
    return;
  }
  // The volume moved: this driver's own volume first, then every other.
  EFI_DEVICE_PATH_PROTOCOL* found = nullptr;
  // Remembered so that the loop below does not ask the same volume a second time.
  EFI_HANDLE own = nullptr;
  if (auto* image = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(gImageHandle, gEfiLoadedImageProtocolGuid)) {
    own = image->DeviceHandle;
    if (own != nullptr && HasProtocol(own, gEfiFirmwareVolume2ProtocolGuid)) {
      found = PathInVolume(own, fileNode, name);
    }
  }
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (found == nullptr && !EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr,
                                                              &count, handles.Receive()))) {
    for (UINTN i = 0; i < count && found == nullptr; ++i) {
      if (handles[i] != own) {
        found = PathInVolume(handles[i], fileNode, name);
      }
    }
  }
  // Freed only now, because the file node used in the search points into this path.
  FreePool(*path);
  *path = found;
}

// ---- Reading files ----

void* ReadFromFirmwareVolume(EFI_HANDLE volume, const EFI_DEVICE_PATH_PROTOCOL* fileNode, UINTN* size) {
  EFI_GUID name;
  auto* fv = HandleInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(volume, gEfiFirmwareVolume2ProtocolGuid);
  if (fv == nullptr || !FvFileName(fileNode, &name)) {
    return nullptr;
  }
  // A null buffer asks the firmware volume to allocate one from pool, which then passes to the
  // caller.
  void* buffer = nullptr;
  UINTN bytes = 0;
  UINT32 authentication = 0;
  if (EFI_ERROR(fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buffer, &bytes, &authentication))) {
    // Cleared before the second attempt, because ReadFile would take a non-null pointer as a
    // buffer to fill. The fallback returns the whole file when no PE32 section could be read.
    buffer = nullptr;
    bytes = 0;
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    if (EFI_ERROR(fv->ReadFile(fv, &name, &buffer, &bytes, &type, &attributes, &authentication))) {
      return nullptr;
    }
  }
  *size = bytes;
  return buffer;
}

// Opens the file-path nodes of remaining one after the other from the volume root.
EFI_STATUS OpenByFileNodes(EFI_FILE_PROTOCOL* root, const EFI_DEVICE_PATH_PROTOCOL* remaining,
                           FileHandleGuard* file) {
  // Owns the most recently opened handle. The root stays with the caller, so it is used through
  // the plain pointer and not closed here.
  FileHandleGuard current;
  EFI_FILE_PROTOCOL* directory = root;
  bool opened = false;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = remaining; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (!IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) || !IsNodeReadable(node)) {
      return EFI_NOT_FOUND;
    }
    // The node's text may lie unaligned inside the path.
    const UINTN bytes = DevicePathNodeLength(node) - kDevicePathNodeHeaderSize;
    PoolPtr<CHAR16> name(static_cast<CHAR16*>(AllocateCopyPool(bytes, reinterpret_cast<const UINT8*>(node) + 4)));
    if (!name) {
      return EFI_OUT_OF_RESOURCES;
    }
    FileHandleGuard next;
    const EFI_STATUS status = directory->Open(directory, next.Receive(), name.Get(), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) {
      // Open delivered no handle, so the guard must give up its value rather than close it.
      next.Release();
      return status;
    }
    // A parent can be closed once its child is open. For two nodes, the first handle is closed
    // when the second has been opened from it.
    current.Reset();
    *current.Receive() = next.Release();
    directory = current.Get();
    opened = true;
  }
  // Without a file node the path names the volume itself. The failure makes GetBootImage go on to
  // the default boot file.
  if (!opened) {
    return EFI_NOT_FOUND;
  }
  *file->Receive() = current.Release();
  return EFI_SUCCESS;
}

void* ReadFromFileSystem(EFI_HANDLE volume, const EFI_DEVICE_PATH_PROTOCOL* remaining, UINTN* size) {
  auto* fs = HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(volume, gEfiSimpleFileSystemProtocolGuid);
  FileHandleGuard root;
  FileHandleGuard file;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, root.Receive())) ||
      EFI_ERROR(OpenByFileNodes(root.Get(), remaining, &file))) {
    return nullptr;
  }
  PoolPtr<EFI_FILE_INFO> info(FileHandleGetInfo(file.Get()));
  // Directories, empty files and files above 2 GiB are turned away before any memory is allocated;
  // exactly 2 GiB still passes. The same limit goes to the read below, which does not rely on the
  // reported size.
  if (!info || FileInfoIsDirectory(info.Get()) || info->FileSize == 0 || info->FileSize > kMaxImageBytes) {
    return nullptr;
  }
  void* buffer = nullptr;
  UINTN bytes = 0;
  if (EFI_ERROR(FileHandleReadAll(file.Get(), &buffer, &bytes, kMaxImageBytes)) || buffer == nullptr) {
    FreePool(buffer);
    return nullptr;
  }
  *size = bytes;
  return buffer;
}

void* ReadFromLoadFile(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* remaining, UINTN* size) {
  auto* loadFile = HandleInterface<EFI_LOAD_FILE_PROTOCOL>(device, gEfiLoadFileProtocolGuid);
  auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(remaining);
  UINTN bytes = 0;
  // The first call has no buffer and just asks for the size, so EFI_BUFFER_TOO_SMALL is the one
  // useful answer. Even a success is refused here, since it delivered no data.
  if (loadFile == nullptr || loadFile->LoadFile(loadFile, rest, TRUE, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL ||
      bytes == 0) {
    return nullptr;
  }
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(bytes)));
  if (!buffer || EFI_ERROR(loadFile->LoadFile(loadFile, rest, TRUE, &bytes, buffer.Get()))) {
    return nullptr;
  }
  *size = bytes;
  return buffer.Release();
}

// ---- Removable media ----

bool IsReservedLabel(EFI_FILE_PROTOCOL* root) {
  // Each failure in here answers false, so a volume whose label cannot be checked remains a
  // candidate.
  ReservedVolumeNameProtocol* names = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gReservedVolumeNameProtocolGuid, nullptr, reinterpret_cast<void**>(&names)))) {
    return false;
  }
  UINTN size = 0;
  if (root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      size < sizeof(CHAR16)) {
    return false;
  }
  // One zeroed character more than reported keeps the label terminated: for 22 bytes, 24 are
  // allocated and the last two stay zero.
  PoolPtr<CHAR16> label(static_cast<CHAR16*>(AllocateZeroPool(size + sizeof(CHAR16))));
  if (!label || EFI_ERROR(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, label.Get()))) {
    return false;
  }
  return names->IsReservedName(label.Get());
}

EFI_STATUS ReadExactly(EFI_FILE_PROTOCOL* file, UINT64 position, UINTN bytes, void* buffer) {
  EFI_STATUS status = file->SetPosition(file, position);
  UINTN read = bytes;
  if (!EFI_ERROR(status)) {
    status = file->Read(file, &read, buffer);
  }
  // Read reports success even when it stops early at the end of the file, so the count must be
  // compared too; otherwise a cut-off header would be parsed with stale bytes in it.
  return EFI_ERROR(status) ? status : read == bytes ? EFI_SUCCESS : EFI_END_OF_FILE;
}

bool HasBootableDefaultFile(EFI_FILE_PROTOCOL* root) {
  FileHandleGuard file;
  if (EFI_ERROR(root->Open(root, file.Receive(), kRemovableMediaBootFile, EFI_FILE_MODE_READ, 0))) {
    file.Release();
    return false;
  }
  UINT64 fileSize = 0;
  UINT8 dos[kDosHeaderBytes];
  UINT8 pe[kPeHeaderBytes];
  UINT64 peOffset = 0;
  // Each test relies on the one before it: the size must cover the DOS header before that is read,
  // and the PE offset is used only after DefaultFilePeOffset has accepted it for this file size.
  // Just the two headers are read, not the whole image.
  return !EFI_ERROR(FileHandleGetSize(file.Get(), &fileSize)) && fileSize >= sizeof(dos) &&
         !EFI_ERROR(ReadExactly(file.Get(), 0, sizeof(dos), dos)) &&
         DefaultFilePeOffset(ConstByteSpan(dos, sizeof(dos)), fileSize, &peOffset) &&
         !EFI_ERROR(ReadExactly(file.Get(), peOffset, sizeof(pe), pe)) &&
         IsX64EfiApplicationHeader(ConstByteSpan(pe, sizeof(pe)));
}

bool IsRemovableBootCandidate(EFI_HANDLE volume, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN prefixBytes) {
  const EFI_DEVICE_PATH_PROTOCOL* volumePath = DevicePathFromHandle(volume);
  if (volumePath == nullptr || !BeginsWith(volumePath, path, prefixBytes)) {
    return false;
  }
  // The marker protocol rules out a volume only when no USB node is on its path, so a USB volume
  // stays eligible even if it carries the marker.
  if (FindNode(volumePath, MESSAGING_DEVICE_PATH, MSG_USB_DP) == nullptr &&
      HasProtocol(volume, gExcludedVolumeMarkerGuid)) {
    return false;
  }
  auto* fs = HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(volume, gEfiSimpleFileSystemProtocolGuid);
  FileHandleGuard root;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, root.Receive()))) {
    return false;
  }
  return !IsReservedLabel(root.Get()) && HasBootableDefaultFile(root.Get());
}

// Lets the device's driver notice the medium now in it.
void TouchFirstBlock(EFI_HANDLE device) {
  (void)gBS->ConnectController(device, nullptr, nullptr, TRUE);
  auto* blockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(device, gEfiBlockIoProtocolGuid);
  if (blockIo == nullptr || blockIo->Media == nullptr || blockIo->Media->BlockSize == 0) {
    return;
  }
  // The data is thrown away. The read itself matters, because a driver that meets a changed medium
  // reinstalls Block I/O, and partition and file system drivers can then attach.
  PoolPtr<UINT8> block(static_cast<UINT8*>(AllocatePool(blockIo->Media->BlockSize)));
  if (block) {
    (void)blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, blockIo->Media->BlockSize, block.Get());
  }
}

}  // namespace

EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || GetDevicePathSize(path) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Boot services offer no query for the current task priority, so it is raised and restored at
  // once just to learn the old value. Drivers are dispatched below only at application level.
  const EFI_TPL tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(tpl);
  EFI_HANDLE previous = nullptr;
  // Each pass finds the deepest handle on the path and connects it towards the rest. For
  // controller/disk/partition the passes reach the controller, then the disk, then the partition.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
    auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
    EFI_STATUS status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &rest, &handle);
    if (EFI_ERROR(status)) {
      return status;
    }
    remaining = rest;
    // The same handle twice in a row means no progress. If the dispatcher started new drivers, the
    // handle is connected once more; if not, its error ends the loop.
    if (handle == previous) {
      // No driver took the path further; only newly dispatched drivers could.
      status = tpl == TPL_APPLICATION ? Dispatch() : EFI_NOT_FOUND;
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    previous = handle;
    // The last handle is connected without a remaining path, so drivers that sit on top of it,
    // such as a file system, can attach as well.
    const bool whole = IsDevicePathEnd(remaining);
    (void)gBS->ConnectController(handle, nullptr, whole ? nullptr : rest, FALSE);
    if (whole) {
      return EFI_SUCCESS;
    }
  }
}

void ConnectAllControllers() {
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, handles.Receive()))) {
    for (UINTN i = 0; i < count; ++i) {
      (void)gBS->ConnectController(handles[i], nullptr, nullptr, TRUE);
    }
  }
  (void)Dispatch();
}

void ExpandHardDriveShortForm(EFI_DEVICE_PATH_PROTOCOL** path) {
  // Ownership moves here and *path is cleared first, so every early return frees the short form
  // and leaves null.
  PathPtr shortForm(*path);
  *path = nullptr;
  if (!IsNode(shortForm.Get(), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || !AreNodesReadable(shortForm.Get())) {
    return;
  }
  PoolPtr<UINT8> cache;
  UINTN cacheSize = 0;
  // A damaged cache is deleted and treated as empty, so a later successful search writes a fresh
  // one instead of carrying the damage along.
  if (!EFI_ERROR(ReadVariable(u"HDDP", gHddpVariableGuid, &cache, &cacheSize)) &&
      !IsHddpCacheValid(ConstByteSpan(cache.Get(), cacheSize))) {
    (void)gRT->SetVariable(u"HDDP", &gHddpVariableGuid, 0, 0, nullptr);
    cache.Reset();
    cacheSize = 0;
  }
  const ConstByteSpan cached(cache.Get(), cache ? cacheSize : 0);
  *path = cached.Empty() ? nullptr : ExpandFromCache(shortForm.Get(), cached);
  // The cache goes along even after a miss, so that a rebuilt variable can keep its other entries
  // behind the new front.
  if (*path == nullptr) {
    *path = ExpandBySearch(shortForm.Get(), cached);
  }
}

EFI_HANDLE FindRemovableBootVolume(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (GetDevicePathSize(path) == 0) {
    return nullptr;
  }
  EFI_HANDLE device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  // Three cases: a path that is exactly a block device has its medium touched, one that is exactly
  // a file system needs nothing, and for the rest the nearest existing handle is connected with
  // all its children.
  if (LocateOnPath(gEfiBlockIoProtocolGuid, path, &device, &remaining) && IsDevicePathEnd(remaining)) {
    TouchFirstBlock(device);
  } else if (!(LocateOnPath(gEfiSimpleFileSystemProtocolGuid, path, &device, &remaining) &&
               IsDevicePathEnd(remaining)) &&
             LocateOnPath(gEfiDevicePathProtocolGuid, path, &device, &remaining)) {
    (void)gBS->ConnectController(device, nullptr, nullptr, TRUE);
  }
  // Listed only after the connecting above, since that may be what makes the file system handles
  // appear.
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count, handles.Receive()))) {
    return nullptr;
  }
  const UINTN prefixBytes = BytesBeforeEnd(path);
  for (UINTN i = 0; i < count; ++i) {
    if (IsRemovableBootCandidate(handles[i], path, prefixBytes)) {
      // The first candidate wins, so with several bootable partitions on one device the order of
      // the handle list decides.
      return handles[i];
    }
  }
  return nullptr;
}

void* ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size) {
  *size = 0;
  if (!AreNodesReadable(path)) {
    return nullptr;
  }
  EFI_HANDLE device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  // A firmware volume counts only when a file node follows it. If not, the handle and the rest
  // found here are overwritten by the next lookup.
  if (LocateOnPath(gEfiFirmwareVolume2ProtocolGuid, path, &device, &remaining) &&
      IsNode(remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) {
    return ReadFromFirmwareVolume(device, remaining, size);
  }
  // Once a file system lies on the path its answer is final: a missing file there does not lead on
  // to the Load File protocol.
  if (LocateOnPath(gEfiSimpleFileSystemProtocolGuid, path, &device, &remaining)) {
    return ReadFromFileSystem(device, remaining, size);
  }
  if (LocateOnPath(gEfiLoadFileProtocolGuid, path, &device, &remaining)) {
    return ReadFromLoadFile(device, remaining, size);
  }
  return nullptr;
}

void* GetBootImage(EFI_DEVICE_PATH_PROTOCOL** path, UINTN* size) {
  *size = 0;
  if (path == nullptr || *path == nullptr) {
    return nullptr;
  }
  (void)ConnectDevicePath(*path);
  if (!AreNodesReadable(*path)) {
    FreePool(*path);
    *path = nullptr;
    return nullptr;
  }
  if (IsNode(*path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    ExpandHardDriveShortForm(path);
  } else if (const EFI_DEVICE_PATH_PROTOCOL* usbNode = FindUsbShortFormNode(*path)) {
    // Returned directly, because the search has already read the image and put the matching
    // device's full path in *path.
    return BootImageFromUsbShortForm(path, usbNode, size);
  }
  if (*path != nullptr && IsFirmwareVolumeShortForm(*path)) {
    ResolveFirmwareVolumePath(path);
  }
  if (*path == nullptr) {
    return nullptr;
  }
  if (void* image = ReadFileByDevicePath(*path, size)) {
    return image;
  }
  // Reached for a path that names a device rather than a file, such as a whole disk, and also when
  // the named file could not be read.
  if (EFI_HANDLE volume = FindRemovableBootVolume(*path)) {
    EFI_DEVICE_PATH_PROTOCOL* defaultPath = FileDevicePath(volume, kRemovableMediaBootFile);
    FreePool(*path);
    *path = defaultPath;
    if (*path != nullptr) {
      if (void* image = ReadFileByDevicePath(*path, size)) {
        return image;
      }
    }
  }
  // No image means no path either; BootImageFromUsbDevices relies on that when it drops a failed
  // candidate.
  FreePool(*path);
  *path = nullptr;
  *size = 0;
  return nullptr;
}

}  // namespace zk::recovery
