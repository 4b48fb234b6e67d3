/*
 * Converts load options between their packed variable bytes and an in-memory record, and edits the
 * number lists that refer to them. The parser and the builder share one layout: 6 header bytes,
 * description, device path list, optional data, then an 8-byte trailer that the builder always
 * writes and the parser accepts as absent. The path helpers and both directions of the conversion
 * measure paths with DevicePathBytes, so a path it refuses has no size and matches no node test.
 * The functions work on memory the caller supplies and keep nothing between calls.
 */
#include "recovery/boot/LoadOptionFormat.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Strings.h"

namespace zk::recovery {
namespace {

constexpr UINTN kFixedHeaderBytes = 6;  // Attributes and FilePathListLength


CHAR16 HexDigit(UINT32 value) { return static_cast<CHAR16>(value < 10 ? u'0' + value : u'A' + value - 10); }

UINT32 HexValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') {
    return c - u'0';
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  // Lower-case letters end up here too, so the digits of "Boot001a" read as 0x0010.
  return 0;
}

}  // namespace

UINTN DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit) {
  // The library's validator is the one rule for what a path is (its end node exactly a header
  // long), so an option is on a device or not however the path reached us.
  if (limit == 0 || !IsDevicePathValid(path, limit)) {
    return 0;
  }
  // Validation has found the end node within limit, so this walk, which takes no limit, stops
  // inside it.
  return GetDevicePathSize(path);
}

bool PathHasNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType) {
  if (DevicePathBytes(path) == 0) {
    return false;
  }
  // Each node is known to be at least a header long, so the walk advances and reaches the end
  // node. The end node itself is not compared.
  for (const auto* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (node->Type == type && node->SubType == subType) {
      return true;
    }
  }
  return false;
}

bool IsUsbPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_DP) ||
         PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
}

// An IP node is what counts: a path that stops at a MAC address node is not a network path here.
bool IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  return PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) || PathHasNode(path, MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
}

bool PathHasPciNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 device, UINT8 function) {
  if (DevicePathBytes(path) == 0) {
    return false;
  }
  for (const auto* node = path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    // The length is checked before the cast, so Device and Function are read from a node that
    // really holds them. The match may be at any depth, so a bridge on the way counts as well as
    // the last PCI node.
    if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP &&
        DevicePathNodeLength(node) == sizeof(PCI_DEVICE_PATH)) {
      const auto* pci = reinterpret_cast<const PCI_DEVICE_PATH*>(node);
      if (pci->Device == device && pci->Function == function) {
        return true;
      }
    }
  }
  return false;
}

// Walks front to back with one offset and fills a local view, so *view is untouched on failure.
// With a one-letter description (4 bytes), a 20-byte path, 3 data bytes and a trailer, size is 41:
// offset goes 6, 10, 30, end becomes 33, and the optional data is bytes 30 to 32.
EFI_STATUS ParseLoadOptionBytes(ConstByteSpan bytes, LoadOptionView* view) {
  if (view == nullptr || bytes.Data() == nullptr || bytes.Size() <= kFixedHeaderBytes) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* data = bytes.Data();
  const UINTN size = bytes.Size();
  LoadOptionView parsed{};
  parsed.Attributes = ReadLe32(data);
  const UINTN pathListBytes = ReadLe16(data + 4);

  // Description: UCS-2 characters up to a terminator that lies wholly inside the variable.
  UINTN offset = kFixedHeaderBytes;
  for (;;) {
    // offset never exceeds size, so the subtraction cannot wrap. A single leftover byte is no
    // character and fails here.
    if (size - offset < sizeof(CHAR16)) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT16 c = ReadLe16(data + offset);
    offset += sizeof(CHAR16);
    if (c == 0) {
      break;
    }
  }
  parsed.Description = data + kFixedHeaderBytes;
  parsed.DescriptionBytes = offset - kFixedHeaderBytes;

  // Compared with the bytes that remain, which keeps the path walk below inside the variable.
  if (pathListBytes == 0 || pathListBytes > size - offset) {
    return EFI_INVALID_PARAMETER;
  }
  // The path must end within FilePathListLength; every node must be at least its header, or the
  // walk would read headers that overlap their predecessor.
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(data + offset);
  parsed.FilePathBytes = DevicePathBytes(path, pathListBytes);
  if (parsed.FilePathBytes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  parsed.FilePath = path;
  // Skip the declared list length, not FilePathBytes: the list may go on after its first path, and
  // that rest must not be taken for optional data.
  offset += pathListBytes;

  // The trailer is recognised by its tag in the last four bytes, and only when all eight of its
  // bytes lie behind the path.
  UINTN end = size;
  if (size - offset >= sizeof(OptionTrailer) && ReadLe32(data + size - 4) == kOptionTrailerTag) {
    parsed.HasTrailer = true;
    parsed.Trailer.OptionFlags = ReadLe32(data + size - 8);
    parsed.Trailer.Tag = kOptionTrailerTag;
    end = size - sizeof(OptionTrailer);
  }
  // With nothing between path list and trailer, OptionalData stays nullptr and its size 0 from the
  // initialization of parsed.
  if (end > offset) {
    if (end - offset > 0xFFFFFFFFu) {
      return EFI_INVALID_PARAMETER;
    }
    parsed.OptionalData = data + offset;
    parsed.OptionalDataSize = static_cast<UINT32>(end - offset);
  }
  *view = parsed;
  return EFI_SUCCESS;
}

// Returns 0 for a refused path, which BuildLoadOptionBytes and WriteLoadOptionVariable treat as an
// invalid record. A two-letter description and a 20-byte path without optional data give 6 + 6 +
// 20 + 0 + 8 = 40.
UINTN LoadOptionVariableSize(const LoadOption& option) {
  const UINTN pathBytes = DevicePathBytes(option.FilePath);
  if (pathBytes == 0) {
    return 0;
  }
  const UINTN descriptionBytes = (StrLen(option.Description) + 1) * sizeof(CHAR16);
  return kFixedHeaderBytes + descriptionBytes + pathBytes + option.OptionalDataSize + sizeof(OptionTrailer);
}

EFI_STATUS BuildLoadOptionBytes(const LoadOption& option, ByteSpan out) {
  const UINTN total = LoadOptionVariableSize(option);
  // Everything is checked before the first write, so a refused call leaves out unchanged. A larger
  // buffer is accepted, and its bytes behind total are not touched.
  if (total == 0 || out.Size() < total || (option.OptionalDataSize != 0 && option.OptionalData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN pathBytes = DevicePathBytes(option.FilePath);
  const UINTN descriptionBytes = (StrLen(option.Description) + 1) * sizeof(CHAR16);
  UINT8* p = out.Data();
  WriteLe32(p, option.Attributes);
  // The cast loses nothing: DevicePathBytes was called with its default limit of 0xFFFF.
  WriteLe16(p + 4, static_cast<UINT16>(pathBytes));
  p += kFixedHeaderBytes;
  if (option.Description != nullptr) {
    CopyMem(p, option.Description, descriptionBytes);
  } else {
    // The terminator is needed even without a description, since the parser refuses content that
    // has none.
    WriteLe16(p, 0);
  }
  p += descriptionBytes;
  CopyMem(p, option.FilePath, pathBytes);
  p += pathBytes;
  if (option.OptionalDataSize != 0) {
    CopyMem(p, option.OptionalData, option.OptionalDataSize);
    p += option.OptionalDataSize;
  }
  WriteLe32(p, option.OptionFlags);
  // The tag is written whatever option.TrailerTag holds, so an option read without a trailer gains
  // one when it is written back.
  WriteLe32(p + 4, kOptionTrailerTag);
  return EFI_SUCCESS;
}

void FormatOptionName(UINT16 number, UINT32 type, CHAR16 (&name)[kOptionNameChars]) {
  const CHAR16* prefix = type == kLoadOptionTypeBoot ? u"Boot" : u"Driver";
  UINTN i = 0;
  for (; prefix[i] != 0; ++i) {
    name[i] = prefix[i];
  }
  // Highest digit first: 0x001A gives 0, 0, 1, A at shifts 12, 8, 4 and 0. The longer prefix fills
  // the buffer exactly, with 6 + 4 characters and the terminator.
  for (int shift = 12; shift >= 0; shift -= 4) {
    name[i++] = HexDigit((number >> shift) & 0xF);
  }
  name[i] = 0;
}

// Only the first character decides the prefix; the others are skipped unchecked, and so is text
// behind the fourth digit. A null name gives number 0 and type driver.
void ParseOptionName(const CHAR16* name, UINT64* number, UINT32* type) {
  const bool isBoot = name != nullptr && name[0] == u'B';
  const UINTN prefixChars = isBoot ? 4 : 6;
  UINT64 value = 0;
  // Stop at the terminator: missing digits count as 0 like any other non-digit.
  bool ended = name == nullptr;
  // Prefix positions are visited too, so a terminator inside the prefix is noticed before a digit
  // behind it would be read.
  for (UINTN i = 0; i < prefixChars + 4; ++i) {
    if (!ended && name[i] == 0) {
      ended = true;
    }
    if (i >= prefixChars) {
      value = (value << 4) | (ended ? 0 : HexValue(name[i]));
    }
  }
  *number = value;
  *type = isBoot ? kLoadOptionTypeBoot : kLoadOptionTypeDriver;
}

// Attributes, option numbers and trailer flags are left out, so options that differ just in those
// are equal. An option whose path is refused equals nothing, not even itself.
bool LoadOptionsEqual(const LoadOption& searched, const LoadOption& candidate, bool compareType) {
  if (compareType && searched.OptionType != candidate.OptionType) {
    return false;
  }
  if (StrCmp(searched.Description, candidate.Description) != 0) {
    return false;
  }
  // Over the searched path's size: a candidate path that is shorter cannot match.
  const UINTN pathBytes = DevicePathBytes(searched.FilePath);
  // pathBytes includes the end node, so matching bytes mean that the candidate ends at the same
  // place and is not merely a longer path with the same start.
  if (pathBytes == 0 || DevicePathBytes(candidate.FilePath) < pathBytes ||
      CompareMem(searched.FilePath, candidate.FilePath, pathBytes) != 0) {
    return false;
  }
  if (searched.OptionalDataSize != candidate.OptionalDataSize) {
    return false;
  }
  return searched.OptionalDataSize == 0 ||
         CompareMem(searched.OptionalData, candidate.OptionalData, searched.OptionalDataSize) == 0;
}

UINTN FindOptionNumber(Span<const UINT16> order, UINT16 number) {
  for (UINTN i = 0; i < order.Size(); ++i) {
    if (order[i] == number) {
      return i;
    }
  }
  return order.Size();
}

// The last slot keeps its old value, so the caller must use one entry less: removing index 0 from
// 3, 1, 7 leaves 1, 7, 7.
void RemoveOrderEntry(Span<UINT16> order, UINTN index) {
  for (UINTN i = index; i + 1 < order.Size(); ++i) {
    order[i] = order[i + 1];
  }
}

// OrderIndex holds 1-based positions in OptionNumbers, with 0 for an empty place. Removing 8 from
// numbers 5, 8, 2 with OrderIndex 2, 3, 1 gives numbers 5, 2 and first OrderIndex 3, 1, 0; the 3
// then becomes 2 because its option moved down.
bool RemoveFromUefiBootOrder(UefiBootOrderRecord* record, UINT16 number) {
  const UINTN count = record->EntryCount;
  if (count == 0 || count > kUefiBootOrderEntries) {
    return false;
  }
  UINTN j = 0;
  while (j < count && record->OptionNumbers[j] != number) {
    ++j;
  }
  if (j == count) {
    return false;
  }
  // Both arrays shift by the same step over their full length, so a flag stays with its option and
  // the slots behind the listed entries move along.
  for (UINTN i = j; i + 1 < kUefiBootOrderEntries; ++i) {
    record->OptionNumbers[i] = record->OptionNumbers[i + 1];
    record->EntryEnabled[i] = record->EntryEnabled[i + 1];
  }
  record->OptionNumbers[kUefiBootOrderEntries - 1] = 0;
  record->EntryEnabled[kUefiBootOrderEntries - 1] = 0;

  // Drop the place that referred to entry j; when only the last place does, zeroing it drops it.
  const UINT8 removed = static_cast<UINT8>(j + 1);
  for (UINTN p = 0; p + 1 < count; ++p) {
    if (record->OrderIndex[p] == removed) {
      for (UINTN i = p; i + 1 < count; ++i) {
        record->OrderIndex[i] = record->OrderIndex[i + 1];
      }
      break;
    }
  }
  record->OrderIndex[count - 1] = 0;
  record->EntryCount = static_cast<UINT16>(count - 1);
  for (UINTN p = 0; p < count - 1; ++p) {
    if (record->OrderIndex[p] > j) {
      --record->OrderIndex[p];
    }
  }
  return true;
}

EFI_STATUS FindFreeOptionNumber(Span<const UINT16> order, const UINT16* bootNext, ByteSpan scratch, UINT16* number) {
  if (number == nullptr || scratch.Size() < kOptionNumberBitmapBytes) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's scratch may hold anything, and a stale bit would make a free number look used.
  ZeroMem(scratch.Data(), kOptionNumberBitmapBytes);
  const auto mark = [&](UINT16 used) {
    // One bit per number: 10 is bit 2 of byte 1. Marking a duplicate again changes nothing.
    scratch[used / 8] = static_cast<UINT8>(scratch[used / 8] | (1u << (used % 8)));
  };
  for (UINT16 used : order) {
    mark(used);
  }
  if (bootNext != nullptr) {
    mark(*bootNext);
  }
  // The counter is wider than the numbers: a UINT16 would wrap after 0xFFFF and the loop would not
  // end when all are used.
  for (UINT32 candidate = 0; candidate <= 0xFFFF; ++candidate) {
    if ((scratch[candidate / 8] & (1u << (candidate % 8))) == 0) {
      *number = static_cast<UINT16>(candidate);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// A disabled entry in the maker's order refuses at once; an unlisted option goes on to the device
// rules. Without settings, USB and optical options are refused unless they are network options.
bool IsBootAllowedBy(const LoadOption& option, const MakerBootSettings* settings) {
  if (settings != nullptr) {
    const UefiBootOrderRecord& order = settings->Order;
    for (UINTN i = 0; i < order.EntryCount && i < kUefiBootOrderEntries; ++i) {
      if (order.OptionNumbers[i] == option.OptionNumber) {
        if (order.EntryEnabled[i] == 0) {
          return false;
        }
        break;
      }
    }
  }
  const bool network = IsNetworkPath(option.FilePath);
  bool allowed;
  if (IsUsbPath(option.FilePath)) {
    // A USB network adapter has both USB and IP nodes in its path, and the USB storage setting
    // must not block it.
    allowed = network || (settings != nullptr && settings->Options.UsbStorageBoot != 0);
  } else if (((option.OptionFlags >> kOptionFlagsClassShift) & kOptionFlagsClassMask) == kOptionClassOptical) {
    allowed = network || (settings != nullptr && settings->Options.CdRomBoot != 0);
  } else {
    allowed = true;
  }
  // The no-boot flag counts only when the trailer tag is present, and it can refuse but not grant.
  if (allowed && option.TrailerTag == kOptionTrailerTag && (option.OptionFlags & kOptionFlagNoBoot) != 0) {
    return false;
  }
  return allowed;
}

bool PartitionEmbeddedLast(UefiBootOrderRecord* record, OnDevicePredicate onDevice, void* context) {
  const UINTN count = record->EntryCount;
  if (record->RepairDisabled != 0 || count < 2 || count > kUefiBootOrderEntries) {
    return false;
  }
  bool on[kUefiBootOrderEntries] = {};
  UINT16 numbers[kUefiBootOrderEntries];
  UINT8 enabled[kUefiBootOrderEntries];
  // The record is rewritten in place below, so the old numbers and flags are copied first.
  for (UINTN i = 0; i < count; ++i) {
    numbers[i] = record->OptionNumbers[i];
    enabled[i] = record->EntryEnabled[i];
    on[i] = onDevice(numbers[i], context);
  }
  // An option keeps its enabled flag and the places of OrderIndex that name it, as deletion
  // keeps them: newPosition maps each old position to where its option went.
  UINT8 newPosition[kUefiBootOrderEntries];
  UINTN placed = 0;
  // Pass 0 places the options that are off the device, pass 1 those on it. For numbers 4, 7, 9
  // with 4 on the device, the result is 7, 9, 4 and newPosition is 2, 0, 1; an OrderIndex of 1, 2,
  // 3 becomes 3, 1, 2, so its first place still names option 4.
  for (int pass = 0; pass < 2; ++pass) {
    const bool wanted = pass == 1;
    for (UINTN i = 0; i < count; ++i) {
      if (on[i] == wanted) {
        newPosition[i] = static_cast<UINT8>(placed);
        record->OptionNumbers[placed] = numbers[i];
        record->EntryEnabled[placed] = enabled[i];
        ++placed;
      }
    }
  }
  bool changed = false;
  for (UINTN i = 0; i < count; ++i) {
    changed = changed || newPosition[i] != i;
  }
  for (UINTN p = 0; changed && p < count; ++p) {
    const UINT8 index = record->OrderIndex[p];
    // Values outside 1 to count name no listed entry and stay as they are; they would also index
    // past the filled part of newPosition.
    if (index >= 1 && index <= count) {
      record->OrderIndex[p] = static_cast<UINT8>(newPosition[index - 1] + 1);
    }
  }
  return changed;
}

}  // namespace zk::recovery
