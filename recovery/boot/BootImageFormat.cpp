/*
 * Checks and compares raw device-path, cache and image-header bytes, using its arguments and
 * constant tables and keeping no state between calls. IsNodeReadable is the gate for everything
 * that reads node fields: the matchers apply it themselves, while FindNode and
 * FindUsbShortFormNode compare type and subtype and leave the length check to whoever reads the
 * node they return. For the cache, IsHddpCacheValid judges a whole buffer, and BuildHddpCache
 * pulls old instances through NextHddpInstance to write a new one. The default-file test takes two
 * steps: DefaultFilePeOffset yields the offset whose bytes IsX64EfiApplicationHeader then judges.
 */
#include "recovery/boot/BootImageFormat.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Memory.h"

namespace zk::recovery {
namespace {

// Signatures are compared as little-endian numbers, so the bytes "MZ" (4D 5A) read as 0x5A4D.
constexpr UINT16 kMzSignature = 0x5A4D;
constexpr UINT32 kPeSignature = 0x00004550;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kSubsystemEfiApplication = 10;
// Offsets in the bytes at the PE header: COFF machine, optional-header magic, subsystem (the same
// place in PE32 and PE32+ optional headers).
constexpr UINTN kMachineOffset = 4;
// The 4-byte signature and the 20-byte COFF header come before the optional header, which starts
// with its magic.
constexpr UINTN kMagicOffset = 24;
constexpr UINTN kSubsystemOffset = 24 + 68;

struct NodeMinimum {
  UINT8 Type;
  UINT8 SubType;
  // One byte holds every minimum in the table; a structure over 255 bytes would need a wider
  // field.
  UINT8 Length;
};
// A node type missing here passes with a bare 4-byte header, so a type needs its entry before any
// code reads its fields.
constexpr NodeMinimum kNodeMinimums[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, kDevicePathNodeHeaderSize + sizeof(CHAR16)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH)},
};

// The last UCS-2 unit of a file-path node is its terminator, the only place a string that
// ends inside the node can end without running past it.
bool FilePathTerminated(const EFI_DEVICE_PATH_PROTOCOL* node) {
  // The length must already have passed the type's minimum, since the unsigned subtractions below
  // would wrap for a node shorter than its header.
  const UINTN length = DevicePathNodeLength(node);
  if ((length - kDevicePathNodeHeaderSize) % sizeof(CHAR16) != 0) {
    return false;
  }
  const auto* text = reinterpret_cast<const UINT8*>(node) + kDevicePathNodeHeaderSize;
  // A zero unit at any position is enough, and what follows it is ignored. A 10-byte node has 6
  // bytes of text, so units at 0, 2 and 4 are tested.
  for (UINTN i = 0; i + 1 < length - kDevicePathNodeHeaderSize; i += 2) {
    if (ReadLe16(text + i) == 0) {
      return true;
    }
  }
  return false;
}

bool SameBytes(ConstByteSpan a, ConstByteSpan b) {
  return a.Size() == b.Size() && CompareMem(a.Data(), b.Data(), a.Size()) == 0;
}

}  // namespace

UINTN MinimumNodeLength(UINT8 type, UINT8 subType) {
  for (const NodeMinimum& m : kNodeMinimums) {
    if (m.Type == type && m.SubType == subType) {
      return m.Length;
    }
  }
  return kDevicePathNodeHeaderSize;
}

bool IsNodeReadable(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINTN length = DevicePathNodeLength(node);
  // Checked first because both type-specific tests below subtract a fixed size from length.
  if (length < MinimumNodeLength(node->Type, node->SubType)) {
    return false;
  }
  if (IsNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    return FilePathTerminated(node);
  }
  // A length of exactly 10 passes: the node then carries an empty serial number.
  if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
    return (length - kUsbWwidNodeMinLength) % sizeof(CHAR16) == 0;
  }
  return true;
}

bool AreNodesReadable(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Size 0 stands for a path that cannot be walked; the loop relies on this check to reach an end
  // node.
  if (GetDevicePathSize(path) == 0) {
    return false;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (!IsNodeReadable(node)) {
      return false;
    }
  }
  return true;
}

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType) {
  return node != nullptr && node->Type == type && node->SubType == subType;
}

const EFI_DEVICE_PATH_PROTOCOL* FindNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType) {
  if (GetDevicePathSize(path) == 0) {
    return nullptr;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsNode(node, type, subType)) {
      // Points into the caller's path, so it lives no longer than that buffer.
      return node;
    }
  }
  return nullptr;
}

const EFI_DEVICE_PATH_PROTOCOL* FindUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (GetDevicePathSize(path) == 0) {
    return nullptr;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
      return node;
    }
  }
  return nullptr;
}

bool HardDriveNodesMatch(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b) {
  if (!IsNode(a, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || !IsNode(b, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
      !IsNodeReadable(a) || !IsNodeReadable(b)) {
    return false;
  }
  // Copied to locals because nodes are packed back to back and may be unaligned; the readability
  // check guarantees that sizeof(x) bytes are there.
  HARDDRIVE_DEVICE_PATH x;
  HARDDRIVE_DEVICE_PATH y;
  CopyMem(&x, a, sizeof(x));
  CopyMem(&y, b, sizeof(y));
  if (x.MBRType != y.MBRType || x.SignatureType != y.SignatureType) {
    return false;
  }
  switch (x.SignatureType) {
    case SIGNATURE_TYPE_MBR:
      // An MBR signature fills the first 4 bytes of the 16-byte field; the rest is ignored.
      return CompareMem(x.Signature, y.Signature, sizeof(UINT32)) == 0;
    case SIGNATURE_TYPE_GUID:
      return CompareMem(x.Signature, y.Signature, sizeof(x.Signature)) == 0;
    // Without a signature nothing identifies the disk, so even two identical nodes do not match.
    default:
      return false;
  }
}

bool UsbClassMatches(const EFI_DEVICE_PATH_PROTOCOL* node, const EFI_USB_DEVICE_DESCRIPTOR& device,
                     const EFI_USB_INTERFACE_DESCRIPTOR& interface) {
  if (!IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || !IsNodeReadable(node)) {
    return false;
  }
  USB_CLASS_DEVICE_PATH usb;
  CopyMem(&usb, node, sizeof(usb));
  if ((usb.VendorId != 0xFFFF && usb.VendorId != device.IdVendor) ||
      (usb.ProductId != 0xFFFF && usb.ProductId != device.IdProduct)) {
    return false;
  }
  // All three codes come from the same descriptor. With device class 0 and interface 08/06/50, a
  // node asking for 08/FF/FF matches through the interface.
  const bool fromInterface = device.DeviceClass == 0;
  const UINT8 deviceClass = fromInterface ? interface.InterfaceClass : device.DeviceClass;
  const UINT8 subClass = fromInterface ? interface.InterfaceSubClass : device.DeviceSubClass;
  const UINT8 protocol = fromInterface ? interface.InterfaceProtocol : device.DeviceProtocol;
  return (usb.DeviceClass == 0xFF || usb.DeviceClass == deviceClass) &&
         (usb.DeviceSubClass == 0xFF || usb.DeviceSubClass == subClass) &&
         (usb.DeviceProtocol == 0xFF || usb.DeviceProtocol == protocol);
}

bool UsbWwidIdsMatch(const EFI_DEVICE_PATH_PROTOCOL* node, const EFI_USB_DEVICE_DESCRIPTOR& device,
                     const EFI_USB_INTERFACE_DESCRIPTOR& interface) {
  if (!IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) || !IsNodeReadable(node)) {
    return false;
  }
  USB_WWID_DEVICE_PATH usb;
  CopyMem(&usb, node, sizeof(usb));
  // Unlike the class node, 0xFFFF is no wildcard here. StrSerialNumber is a string index, 0
  // meaning the device has none; the text itself is left to UsbSerialMatches.
  return usb.VendorId == device.IdVendor && usb.ProductId == device.IdProduct &&
         usb.InterfaceNumber == interface.InterfaceNumber && device.StrSerialNumber != 0;
}

bool UsbSerialMatches(const EFI_DEVICE_PATH_PROTOCOL* node, const CHAR16* serial) {
  if (serial == nullptr || !IsNode(node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) || !IsNodeReadable(node)) {
    return false;
  }
  const auto* text = reinterpret_cast<const UINT8*>(node) + kUsbWwidNodeMinLength;
  UINT64 count = (DevicePathNodeLength(node) - kUsbWwidNodeMinLength) / sizeof(CHAR16);
  // One trailing zero is dropped. A 20-byte node holding "5678" and a terminator gives count 5,
  // then 4; against "12345678" the comparison starts at index 4 and matches. With count 0 any
  // serial matches.
  if (count != 0 && ReadLe16(text + (count - 1) * sizeof(CHAR16)) == 0) {
    --count;
  }
  const UINT64 length = StringView(serial).Length();
  if (length < count) {
    return false;
  }
  const CHAR16* tail = serial + (length - count);
  for (UINT64 i = 0; i < count; ++i) {
    if (tail[i] != ReadLe16(text + i * sizeof(CHAR16))) {
      return false;
    }
  }
  return true;
}

bool IsHddpCacheValid(ConstByteSpan cache) {
  UINT64 at = 0;
  UINT64 instanceStart = 0;
  while (at + kDevicePathNodeHeaderSize <= cache.Size()) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(cache.Data() + at);
    const UINT64 length = DevicePathNodeLength(node);
    // The length is held against the remaining bytes before IsNodeReadable looks at the node's
    // contents, and by subtraction so that no sum can overflow.
    if (length < kDevicePathNodeHeaderSize || length > cache.Size() - at || !IsNodeReadable(node)) {
      return false;
    }
    if (IsDevicePathEndType(node)) {
      // Two 42-byte instances put the separator at 42, the second start at 46 and the final end
      // node at 88, so the size must be 92. An end node at an instance's own start means an empty
      // instance.
      if (length != kDevicePathNodeHeaderSize || at == instanceStart) {
        return false;
      }
      if (IsDevicePathEnd(node)) {
        return at + length == cache.Size();
      }
      if (!IsDevicePathEndInstance(node)) {
        return false;
      }
      instanceStart = at + length;
    }
    at += length;
  }
  // Running out of bytes before the final end node, as an empty cache does at once, is invalid.
  return false;
}

// Both kinds of end node close an instance. After the last one the offset equals the cache size,
// so the next call returns false; on false neither output is changed.
bool NextHddpInstance(ConstByteSpan cache, UINTN* offset, ConstByteSpan* instance) {
  const UINTN start = *offset;
  UINTN at = start;
  while (at + kDevicePathNodeHeaderSize <= cache.Size()) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(cache.Data() + at);
    const UINTN length = DevicePathNodeLength(node);
    if (length < kDevicePathNodeHeaderSize || length > cache.Size() - at) {
      return false;
    }
    if (IsDevicePathEndType(node)) {
      *instance = cache.Subspan(start, at - start);
      *offset = at + length;
      return true;
    }
    at += length;
  }
  return false;
}

UINTN BuildHddpCache(const EFI_DEVICE_PATH_PROTOCOL* front, ConstByteSpan cache, ByteSpan out) {
  const UINTN frontSize = GetDevicePathSize(front);
  // This bound covers the worst case: front's end node pays for the final one, and each kept
  // instance needs a separator no larger than the end node it had in cache. A 46-byte front and a
  // 92-byte cache need 138.
  if (frontSize == 0 || out.Size() < frontSize + cache.Size()) {
    return 0;
  }
  const ConstByteSpan first(reinterpret_cast<const UINT8*>(front), frontSize - kDevicePathNodeHeaderSize);
  // Front is written before cache is read, so out must not overlap cache.
  CopyMem(out.Data(), first.Data(), first.Size());
  UINTN written = first.Size();
  UINTN instances = 1;
  UINTN offset = 0;
  ConstByteSpan instance;
  // Front counts as the first instance, so at most 11 old ones follow and the ones at the tail
  // fall out.
  while (instances < kHddpMaxInstances && NextHddpInstance(cache, &offset, &instance)) {
    // Skipping the old copy moves a known path to the front: B added to A, B, C gives B, A, C.
    if (SameBytes(instance, first)) {
      continue;
    }
    auto* separator = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(out.Data() + written);
    SetDevicePathEndNode(separator);
    // SetDevicePathEndNode writes an end-of-entire-path node, which would cut the cache short
    // here.
    separator->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    written += kDevicePathNodeHeaderSize;
    CopyMem(out.Data() + written, instance.Data(), instance.Size());
    written += instance.Size();
    ++instances;
  }
  SetDevicePathEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(out.Data() + written));
  return written + kDevicePathNodeHeaderSize;
}

bool DefaultFilePeOffset(ConstByteSpan dos, UINT64 fileSize, UINT64* peOffset) {
  if (dos.Size() < kDosHeaderBytes || ReadLe16(dos.Data()) != kMzSignature) {
    return false;
  }
  const UINT64 offset = ReadLe32(dos.Data() + 60);
  // The first test keeps the subtraction from wrapping. In a 1000-byte file offset 736 passes with
  // exactly 264 bytes left, and 737 fails.
  if (offset >= fileSize || fileSize - offset < kPeHeaderBytes) {
    return false;
  }
  *peOffset = offset;
  return true;
}

bool IsX64EfiApplicationHeader(ConstByteSpan pe) {
  if (pe.Size() < kPeHeaderBytes || ReadLe32(pe.Data()) != kPeSignature) {
    return false;
  }
  const UINT16 magic = ReadLe16(pe.Data() + kMagicOffset);
  // The machine field decides x64; the magic just confirms a header layout in which the subsystem
  // offset holds.
  return (magic == 0x10B || magic == 0x20B) && ReadLe16(pe.Data() + kMachineOffset) == kMachineX64 &&
         ReadLe16(pe.Data() + kSubsystemOffset) == kSubsystemEfiApplication;
}

}  // namespace zk::recovery
