/*
 * Decides from raw bytes handed in by the caller and keeps no state between calls.
 * MbrRecordStartLba names the block that IsBitLockerBootSector can then be given to test.
 * UpdateMemoryTypeEntries pairs two tables by type, leaves the new size to NextMemoryTypePages and
 * edits the first table in place.
 */
#include "recovery/boot/BootRules.h"

#include "platform/lib/Memory.h"

namespace zk::recovery {
namespace {

constexpr UINTN kEntryBytes = sizeof(EFI_MEMORY_TYPE_INFORMATION);
constexpr UINTN kMbrRecordsOffset = 446;
constexpr UINTN kMbrRecordBytes = 16;
constexpr UINTN kMbrStartLbaOffset = 8;

}  // namespace

bool IsBitLockerBootSector(ConstByteSpan block) {
  static constexpr CHAR8 kSignature[] = "-FVE-FS-";
  if (block.Size() < 36 || CompareMem(block.Data() + 3, kSignature, 8) != 0) {
    return false;
  }
  return IsZeroBuffer(block.Data() + 14, 7) && ReadLe16(block.Data() + 22) == 0 && ReadLe32(block.Data() + 32) == 0;
}

UINT64 MbrRecordStartLba(ConstByteSpan mbr, UINTN index) {
  // Record 1 gives 446 + 16 + 8 = 470. An index above 3 or a block that ends too soon yields 0,
  // the same as an empty record.
  const UINTN at = kMbrRecordsOffset + index * kMbrRecordBytes + kMbrStartLbaOffset;
  return index < 4 && at + 4 <= mbr.Size() ? ReadLe32(mbr.Data() + at) : 0;
}

UINT64 NextMemoryTypePages(UINT64 current, UINT64 previous, bool defaultSettings) {
  UINT64 next;
  // With 100 pages used and 200 reserved, 150 is below 200: the result is 125 under default
  // settings, otherwise still 200. With 120 reserved, 120 stays.
  if (current + current / 2 < previous) {
    next = defaultSettings ? current + current / 4 : previous;
  } else {
    next = current > previous ? current + current / 4 : previous;
  }
  return next >= 1 && next <= 3 ? 4 : next;
}

bool UpdateMemoryTypeEntries(ByteSpan entries, ConstByteSpan current, bool defaultSettings) {
  bool changed = false;
  for (UINTN at = 0; at + kEntryBytes <= entries.Size(); at += kEntryBytes) {
    const UINT32 type = ReadLe32(entries.Data() + at);
    if (type == EfiMaxMemoryType) {
      break;
    }
    for (UINTN c = 0; c + kEntryBytes <= current.Size(); c += kEntryBytes) {
      const UINT32 currentType = ReadLe32(current.Data() + c);
      if (currentType == EfiMaxMemoryType) {
        break;
      }
      if (currentType != type) {
        continue;
      }
      const UINT64 previous = ReadLe32(entries.Data() + at + 4);
      const UINT64 next = NextMemoryTypePages(ReadLe32(current.Data() + c + 4), previous, defaultSettings);
      // A size at the limit or above leaves the old entry standing; it is not clamped.
      if (next != previous && next < kMemoryTypePagesLimit) {
        WriteLe32(entries.Data() + at + 4, static_cast<UINT32>(next));
        changed = true;
      }
      break;
    }
  }
  return changed;
}

bool IsTokenRequest(const void* options, UINT32 size, UINT16* marker) {
  if (options == nullptr || size != sizeof(UINT16)) {
    return false;
  }
  const UINT16 value = ReadLe16(options);
  if (value != kTokenMarkerA && value != kTokenMarkerB) {
    return false;
  }
  *marker = value;
  return true;
}

}  // namespace zk::recovery
