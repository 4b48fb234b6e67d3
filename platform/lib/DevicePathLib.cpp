/*
 * Checks, measures, copies, joins, compares and prints UEFI device paths, which are chains of
 * variable-length nodes closed by an end node. The functions that build a path return a new pool
 * block and leave their inputs alone; they validate a path before measuring it, because a bad node
 * length would send the walk astray. Text output runs through WriteText, which hands each node to
 * WriteKnownNode and falls back to WriteGeneric, while TextWriter counts characters even when it
 * has no buffer. ConvertDevicePathToText uses that count to size its allocation before it prints.
 */
#include "platform/lib/DevicePathLib.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"

namespace zk {
namespace {

constexpr EFI_DEVICE_PATH_PROTOCOL kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

const UINT8* Bytes(const EFI_DEVICE_PATH_PROTOCOL* node) { return reinterpret_cast<const UINT8*>(node); }

// Bytes of path without its end node; path must be valid.
UINTN SizeWithoutEnd(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // An invalid path would measure 0 and the subtraction would wrap, so callers validate first. A
  // 6-byte PCI node and its end node measure 10, which gives 6 here.
  return path == nullptr ? 0 : GetDevicePathSize(path) - kDevicePathNodeHeaderSize;
}

// Collects text of either width; counts everything, stores what fits before the terminator.
template <typename Out>
class TextWriter {
 public:
  // A null buffer forces the capacity to 0, which turns off every write and leaves a pure
  // measuring pass.
  TextWriter(Out* buffer, UINTN capacity) : buffer_(buffer), capacity_(buffer == nullptr ? 0 : capacity) {}

  void Put(UINT32 c) {
    // One place stays free for the terminator: with a capacity of 8, characters 0 to 6 are stored
    // and later ones are only counted.
    if (count_ + 1 < capacity_) {
      buffer_[count_] = sizeof(Out) == 1 && c >= 0x80 ? static_cast<Out>('?') : static_cast<Out>(c);
    }
    ++count_;
  }
  void Text(const CHAR8* text) {
    while (*text != 0) {
      Put(static_cast<UINT8>(*text++));
    }
  }
  // printf-style, for numbers and GUIDs; pieces are short.
  void Format(const CHAR8* format, ...) {
    // Must hold the longest single piece and its terminator: VirtualDisk with two 16-digit numbers
    // and a 5-digit instance takes 56 characters.
    CHAR8 piece[64];
    VaList args;
    ZK_VA_START(args, format);
    AsciiVSPrint(piece, sizeof(piece), format, args);
    ZK_VA_END(args);
    Text(piece);
  }
  void Hex(UINT64 value) { Format("0x%lX", value); }
  void Guid(const void* guid) { Format("%g", guid); }
  void HexBytes(const UINT8* data, UINTN size) {
    for (UINTN i = 0; i < size; ++i) {
      Format("%02X", data[i]);
    }
  }
  UINTN Finish() {
    if (capacity_ != 0) {
      // With a capacity of 8, a 5-character text is closed at index 5 and a 20-character one at
      // index 7. The return value is the full 5 or 20, so a result not below the capacity tells
      // the caller that the text was cut.
      buffer_[count_ < capacity_ ? count_ : capacity_ - 1] = 0;
    }
    return count_;
  }

 private:
  Out* buffer_;
  UINTN capacity_;
  UINTN count_ = 0;
};

template <typename Out>
void WriteIpv4(TextWriter<Out>& out, const UINT8* ip) {
  out.Format("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// A URI with its user information replaced. The user information runs to the last '@' of the
// URI, so that a password holding '@', '/' or ':' is hidden whole: it is there when an '@' lies
// inside the authority, or a ':' comes before the last '@' (a raw '/' in a password ends the
// authority early). The emulator's trace masks URLs by the same rule.
template <typename Out>
void WriteUri(TextWriter<Out>& out, const UINT8* uri, UINTN length) {
  UINTN end = 0;
  while (end < length && uri[end] != 0) {
    ++end;
  }
  UINTN authority = end;
  for (UINTN i = 0; i + 2 < end; ++i) {
    if (uri[i] == ':' && uri[i + 1] == '/' && uri[i + 2] == '/') {
      authority = i + 3;
      break;
    }
  }
  UINTN firstAt = end;
  UINTN lastAt = end;
  UINTN firstColon = end;
  UINTN authorityEnd = end;
  for (UINTN j = authority; j < end; ++j) {
    if (uri[j] == '@') {
      firstAt = firstAt == end ? j : firstAt;
      lastAt = j;
    } else if (uri[j] == ':' && firstColon == end) {
      firstColon = j;
    } else if ((uri[j] == '/' || uri[j] == '?' || uri[j] == '#') && authorityEnd == end) {
      authorityEnd = j;
    }
  }
  const bool credentials = lastAt != end && (firstAt < authorityEnd || firstColon < lastAt);
  for (UINTN j = 0; j < end; ++j) {
    if (credentials && j == authority) {
      out.Text("***");
      j = lastAt;
    }
    out.Put(uri[j]);
  }
}

template <typename Out>
void WriteGeneric(TextWriter<Out>& out, const EFI_DEVICE_PATH_PROTOCOL* node) {
  out.Format("Path(%d,%d,", node->Type, node->SubType);
  // The length must cover the 4-byte header or the subtraction would wrap; WriteText stops at
  // shorter nodes before it gets here. Data bytes AB 01 in a node of type 1, subtype 9 print as
  // Path(1,9,AB01).
  out.HexBytes(Bytes(node) + kDevicePathNodeHeaderSize, DevicePathNodeLength(node) - kDevicePathNodeHeaderSize);
  out.Put(')');
}

// The vendor GUID, then any vendor data in hexadecimal.
template <typename Out>
void WriteVendor(TextWriter<Out>& out, const CHAR8* name, const EFI_DEVICE_PATH_PROTOCOL* node) {
  out.Text(name);
  out.Put('(');
  out.Guid(Bytes(node) + kDevicePathNodeHeaderSize);
  const UINTN length = DevicePathNodeLength(node);
  if (length > sizeof(VENDOR_DEVICE_PATH)) {
    out.Put(',');
    out.HexBytes(Bytes(node) + sizeof(VENDOR_DEVICE_PATH), length - sizeof(VENDOR_DEVICE_PATH));
  }
  out.Put(')');
}

// One node; returns false when the node is too short for its kind (then printed generically).
template <typename Out>
bool WriteKnownNode(TextWriter<Out>& out, const EFI_DEVICE_PATH_PROTOCOL* node) {
  const UINT8* b = Bytes(node);
  const UINTN length = DevicePathNodeLength(node);
  const UINT8* data = b + kDevicePathNodeHeaderSize;
  // Type and subtype form one key, so type 1 with subtype 1 becomes 0x0101. Kinds with a minimum
  // length check it before they write anything, so a false return leaves no partial text ahead of
  // the generic form.
  switch ((node->Type << 8) | node->SubType) {
    case (HARDWARE_DEVICE_PATH << 8) | HW_PCI_DP:
      if (length < sizeof(PCI_DEVICE_PATH)) {
        return false;
      }
      out.Format("Pci(0x%X,0x%X)", data[1], data[0]);
      return true;
    case (HARDWARE_DEVICE_PATH << 8) | HW_VENDOR_DP:
      if (length < sizeof(VENDOR_DEVICE_PATH)) {
        return false;
      }
      WriteVendor(out, "VenHw", node);
      return true;
    case (ACPI_DEVICE_PATH << 8) | ACPI_DP: {
      if (length < sizeof(ACPI_HID_DEVICE_PATH)) {
        return false;
      }
      const UINT32 hid = ReadLe32(data);
      const UINT32 uid = ReadLe32(data + 4);
      // EISA id "PNP" in its compressed form.
      if ((hid & 0xFFFF) == 0x41D0) {
        // The upper half holds the product number: 0x0A0341D0 gives 0x0A03, a PCI root bridge.
        const UINT32 product = hid >> 16;
        if (product == 0x0A03) {
          out.Format("PciRoot(0x%X)", uid);
        } else if (product == 0x0A08) {
          out.Format("PcieRoot(0x%X)", uid);
        } else {
          out.Format("Acpi(PNP%04X,0x%X)", product, uid);
        }
      } else {
        out.Format("Acpi(0x%08X,0x%X)", hid, uid);
      }
      return true;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_DP:
      if (length < sizeof(USB_DEVICE_PATH)) {
        return false;
      }
      out.Format("USB(0x%X,0x%X)", data[0], data[1]);
      return true;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_CLASS_DP:
      if (length < sizeof(USB_CLASS_DEVICE_PATH)) {
        return false;
      }
      out.Format("UsbClass(0x%X,0x%X,0x%X,0x%X,0x%X)", ReadLe16(data), ReadLe16(data + 2), data[4], data[5], data[6]);
      return true;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_USB_WWID_DP: {
      if (length < sizeof(USB_WWID_DEVICE_PATH)) {
        return false;
      }
      // The interface number is stored first but printed third, after vendor and product. The
      // serial number behind the fixed fields may lack a terminator, so the loop is also bounded
      // by the node length.
      out.Format("UsbWwid(0x%X,0x%X,0x%X,\"", ReadLe16(data + 2), ReadLe16(data + 4), ReadLe16(data));
      for (UINTN at = sizeof(USB_WWID_DEVICE_PATH); at + 1 < length; at += 2) {
        const UINT16 c = ReadLe16(b + at);
        if (c == 0) {
          break;
        }
        out.Put(c);
      }
      out.Text("\")");
      return true;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_MAC_ADDR_DP: {
      if (length < sizeof(MAC_ADDR_DEVICE_PATH)) {
        return false;
      }
      const UINT8 ifType = data[32];
      out.Text("MAC(");
      // Ethernet (and the unset type 0) addresses are six bytes of the 32-byte field.
      out.HexBytes(data, ifType == 0 || ifType == 1 ? 6 : 32);
      out.Format(",0x%X)", ifType);
      return true;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_IPv4_DP: {
      // Local(4) Remote(4) LocalPort(2) RemotePort(2) Protocol(2) Static(1) [Gateway(4) Mask(4)]
      if (length < 19) {
        return false;
      }
      out.Text("IPv4(");
      WriteIpv4(out, data + 4);
      const UINT16 protocol = ReadLe16(data + 12);
      if (protocol == 6) {
        out.Text(",TCP");
      } else if (protocol == 17) {
        out.Text(",UDP");
      } else {
        out.Format(",0x%X", protocol);
      }
      out.Text(data[14] != 0 ? ",Static," : ",DHCP,");
      WriteIpv4(out, data);
      // The header and 15 bytes of fixed data make the minimum of 19; gateway and mask add 8, so
      // they are read only from 27 on.
      if (length >= 27) {
        out.Put(',');
        WriteIpv4(out, data + 15);
        out.Put(',');
        WriteIpv4(out, data + 19);
      }
      out.Put(')');
      return true;
    }
    case (MESSAGING_DEVICE_PATH << 8) | MSG_SATA_DP:
      if (length < 10) {
        return false;
      }
      out.Format("Sata(0x%X,0x%X,0x%X)", ReadLe16(data), ReadLe16(data + 2), ReadLe16(data + 4));
      return true;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_NVME_NAMESPACE_DP:
      if (length < 16) {
        return false;
      }
      out.Format("NVMe(0x%X,%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X)", ReadLe32(data), data[4], data[5], data[6],
                 data[7], data[8], data[9], data[10], data[11]);
      return true;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_URI_DP:
      // No length check is needed here: WriteText has made sure of the header, and an empty URI
      // prints as Uri().
      out.Text("Uri(");
      WriteUri(out, data, length - kDevicePathNodeHeaderSize);
      out.Put(')');
      return true;
    case (MESSAGING_DEVICE_PATH << 8) | MSG_VENDOR_DP:
      if (length < sizeof(VENDOR_DEVICE_PATH)) {
        return false;
      }
      WriteVendor(out, "VenMsg", node);
      return true;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_HARDDRIVE_DP: {
      if (length < sizeof(HARDDRIVE_DEVICE_PATH)) {
        return false;
      }
      const UINT8 signatureType = b[EFI_OFFSET_OF(HARDDRIVE_DEVICE_PATH, SignatureType)];
      const UINT8* signature = b + EFI_OFFSET_OF(HARDDRIVE_DEVICE_PATH, Signature);
      out.Format("HD(%u,", ReadLe32(data));
      if (signatureType == SIGNATURE_TYPE_GUID) {
        out.Text("GPT,");
        out.Guid(signature);
      } else if (signatureType == SIGNATURE_TYPE_MBR) {
        out.Format("MBR,0x%08X", ReadLe32(signature));
      } else {
        out.Format("%u,0", signatureType);
      }
      out.Format(",0x%lX,0x%lX)", ReadLe64(data + 4), ReadLe64(data + 12));
      return true;
    }
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_CDROM_DP:
      // BootEntry(4) PartitionStart(8) PartitionSize(8)
      if (length < 24) {
        return false;
      }
      out.Format("CDROM(0x%X,0x%lX,0x%lX)", ReadLe32(data), ReadLe64(data + 4), ReadLe64(data + 12));
      return true;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_VENDOR_DP:
      if (length < sizeof(VENDOR_DEVICE_PATH)) {
        return false;
      }
      WriteVendor(out, "VenMedia", node);
      return true;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_FILEPATH_DP:
      for (UINTN at = kDevicePathNodeHeaderSize; at + 1 < length; at += 2) {
        const UINT16 c = ReadLe16(b + at);
        if (c == 0) {
          break;
        }
        out.Put(c);
      }
      return true;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_FILE_DP:
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_VOL_DP:
      if (length < sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
        return false;
      }
      out.Text(node->SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile(" : "Fv(");
      out.Guid(data);
      out.Put(')');
      return true;
    case (MEDIA_DEVICE_PATH << 8) | MEDIA_RAM_DISK_DP: {
      if (length < sizeof(MEDIA_RAM_DISK_DEVICE_PATH)) {
        return false;
      }
      const UINT8* type = b + EFI_OFFSET_OF(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid);
      const UINT16 instance = ReadLe16(b + EFI_OFFSET_OF(MEDIA_RAM_DISK_DEVICE_PATH, Instance));
      EFI_GUID typeGuid;
      // Copied to a local because the node may lie at an address not aligned for EFI_GUID.
      CopyMem(&typeGuid, type, sizeof(typeGuid));
      if (typeGuid == gEfiVirtualDiskGuid) {
        out.Format("VirtualDisk(0x%lX,0x%lX,%u)", ReadLe64(data), ReadLe64(data + 8), instance);
      } else {
        out.Format("RamDisk(0x%lX,0x%lX,%u,", ReadLe64(data), ReadLe64(data + 8), instance);
        out.Guid(type);
        out.Put(')');
      }
      return true;
    }
    default:
      return false;
  }
}

template <typename Out>
UINTN WriteText(const EFI_DEVICE_PATH_PROTOCOL* path, Out* buffer, UINTN capacity) {
  TextWriter<Out> out(buffer, capacity);
  bool first = true;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node != nullptr; node = NextDevicePathNode(node)) {
    // A length below the header cannot lead to a proper next node, and a length of 0 would keep
    // the loop on the same node for good.
    if (DevicePathNodeLength(node) < kDevicePathNodeHeaderSize) {
      out.Text(first ? "Malformed" : "/Malformed");
      break;
    }
    if (IsDevicePathEnd(node)) {
      break;
    }
    if (IsDevicePathEndInstance(node)) {
      out.Put(',');
      // A new instance starts without a slash, so two instances print as A/B,C/D.
      first = true;
      continue;
    }
    if (!first) {
      out.Put('/');
    }
    first = false;
    if (!WriteKnownNode(out, node)) {
      WriteGeneric(out, node);
    }
  }
  return out.Finish();
}

}  // namespace

// A maxSize of 0 means no bound, and the walk then depends on the path having an end node.
// Otherwise used never passes maxSize, so maxSize - used cannot wrap: with maxSize 8, a 6-byte
// node leaves 2, too few for another header, and the path is rejected.
bool IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize) {
  if (path == nullptr) {
    return false;
  }
  UINTN used = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path;; node = NextDevicePathNode(node)) {
    if (maxSize != 0 && maxSize - used < kDevicePathNodeHeaderSize) {
      return false;
    }
    const UINTN length = DevicePathNodeLength(node);
    if (length < kDevicePathNodeHeaderSize || (maxSize != 0 && length > maxSize - used)) {
      return false;
    }
    if (IsDevicePathEnd(node)) {
      // The end node must be exactly 4 bytes, because the size functions add or subtract one
      // header for it.
      return length == kDevicePathNodeHeaderSize;
    }
    used += length;
  }
}

// Counts the end node too, and gives 0 for a null or invalid path. Validating first guarantees
// that the second walk finds an end.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!IsDevicePathValid(path, 0)) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  while (!IsDevicePathEnd(node)) {
    node = NextDevicePathNode(node);
  }
  return static_cast<UINTN>(Bytes(node) - Bytes(path)) + kDevicePathNodeHeaderSize;
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = GetDevicePathSize(path);
  if (size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(size, path));
}

// Null counts as an empty path, so two nulls give a lone end node, while an invalid path gives
// null. Two 10-byte paths give 6 + 6 + 4 = 16 bytes, as a single end node is kept.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second) {
  if ((first != nullptr && !IsDevicePathValid(first, 0)) || (second != nullptr && !IsDevicePathValid(second, 0))) {
    return nullptr;
  }
  const UINTN firstSize = SizeWithoutEnd(first);
  const UINTN secondSize = SizeWithoutEnd(second);
  auto* result =
      static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocatePool(firstSize + secondSize + kDevicePathNodeHeaderSize));
  if (result == nullptr) {
    return nullptr;
  }
  UINT8* at = reinterpret_cast<UINT8*>(result);
  CopyMem(at, first, firstSize);
  CopyMem(at + firstSize, second, secondSize);
  CopyMem(at + firstSize + secondSize, &kEndNode, sizeof(kEndNode));
  return result;
}

// The node need not be followed by an end node, since only its own length is read. Without a node
// the result is a copy of path, or a lone end node if path is null too.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                               const EFI_DEVICE_PATH_PROTOCOL* node) {
  if (node == nullptr) {
    return path == nullptr ? AppendDevicePath(nullptr, nullptr) : DuplicateDevicePath(path);
  }
  const UINTN nodeLength = DevicePathNodeLength(node);
  if (nodeLength < kDevicePathNodeHeaderSize || (path != nullptr && !IsDevicePathValid(path, 0))) {
    return nullptr;
  }
  const UINTN pathSize = SizeWithoutEnd(path);
  auto* result =
      static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocatePool(pathSize + nodeLength + kDevicePathNodeHeaderSize));
  if (result == nullptr) {
    return nullptr;
  }
  UINT8* at = reinterpret_cast<UINT8*>(result);
  CopyMem(at, path, pathSize);
  CopyMem(at + pathSize, node, nodeLength);
  CopyMem(at + pathSize + nodeLength, &kEndNode, sizeof(kEndNode));
  return result;
}

// Returns the interface installed on the handle, not a copy, so unlike the results of the append
// functions it must not be freed.
EFI_DEVICE_PATH_PROTOCOL* DevicePathFromHandle(EFI_HANDLE handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  void* interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
}

// A null device, or one without a device path, gives a path of the file node alone.
EFI_DEVICE_PATH_PROTOCOL* FileDevicePath(EFI_HANDLE device, const CHAR16* fileName) {
  if (fileName == nullptr) {
    return nullptr;
  }
  const UINTN nameSize = StrSize(fileName);
  const UINTN nodeLength = kDevicePathNodeHeaderSize + nameSize;
  // The node's length field has 16 bits, so header and name together may not pass 65535 bytes.
  if (nodeLength > 0xFFFF) {
    return nullptr;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> node(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocatePool(nodeLength)));
  if (!node) {
    return nullptr;
  }
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node.Get(), nodeLength);
  CopyMem(reinterpret_cast<UINT8*>(node.Get()) + kDevicePathNodeHeaderSize, fileName, nameSize);
  return AppendDevicePathNode(DevicePathFromHandle(device), node.Get());
}

// Compares node by node up to the first end of either kind in prefix, so further instances of
// prefix are ignored. Equal paths match, and a lone end node is a prefix of any valid path.
bool IsDevicePathPrefix(const EFI_DEVICE_PATH_PROTOCOL* prefix, const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!IsDevicePathValid(prefix, 0) || !IsDevicePathValid(path, 0)) {
    return false;
  }
  for (; !IsDevicePathEndType(prefix); prefix = NextDevicePathNode(prefix), path = NextDevicePathNode(path)) {
    if (IsDevicePathEnd(path)) {
      return false;
    }
    const UINTN length = DevicePathNodeLength(prefix);
    if (length != DevicePathNodeLength(path) || CompareMem(prefix, path, length) != 0) {
      return false;
    }
  }
  return true;
}

// bufferSize is in bytes, the result in characters without the terminator: 128 bytes hold 63
// characters, and a result of 64 or more means the text was cut.
UINTN DevicePathToTextBuffer(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* buffer, UINTN bufferSize) {
  return WriteText(path, buffer, bufferSize / sizeof(CHAR16));
}

// Characters from 0x80 up become a single '?', so the count equals that of the 16-bit form.
UINTN DevicePathToAsciiText(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR8* buffer, UINTN bufferSize) {
  return WriteText(path, buffer, bufferSize);
}

CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (!IsDevicePathValid(path, 0)) {
    return nullptr;
  }
  // Both passes run the same code on the same path, so length + 1 characters hold the text and its
  // terminator.
  const UINTN length = WriteText<CHAR16>(path, nullptr, 0);
  auto* text = static_cast<CHAR16*>(AllocatePool((length + 1) * sizeof(CHAR16)));
  if (text != nullptr) {
    WriteText(path, text, length + 1);
  }
  return text;
}

}  // namespace zk
