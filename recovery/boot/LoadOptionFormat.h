// The byte-level side of load options and of the maker's boot-order records: parsing and
// building Boot#### content, option names, device-path tests, and the edits of BootOrder and
// ZK_UefiBootOrder. Nothing here calls a firmware service, so it can be tested and fuzzed alone.
#pragma once

#include "platform/lib/Core.h"
#include "platform/vendor/BootRecords.h"
#include "recovery/boot/LoadOption.h"

namespace zk::recovery {

// Load option variables never hold a path longer than FilePathListLength can state.
inline constexpr UINTN kMaxFilePathBytes = 0xFFFF;

// Bytes of a device path up to and including its end-of-entire-path node, walking at most
// limit bytes; 0 when IsDevicePathValid refuses it within limit (a node shorter than its
// header, an end node longer than one, or no end node within limit).
UINTN DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit = kMaxFilePathBytes);

// Node tests over a valid path (stop at its end node).
bool PathHasNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType);
bool IsUsbPath(const EFI_DEVICE_PATH_PROTOCOL* path);
bool IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL* path);
// Some node is a PCI node (length 6) with this device and function number.
bool PathHasPciNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 device, UINT8 function);

// A parsed load option variable; pointers point into the parsed bytes and may be unaligned.
struct LoadOptionView {
  UINT32 Attributes;
  const UINT8* Description;  // UCS-2, terminated, DescriptionBytes long with the terminator
  UINTN DescriptionBytes;
  const EFI_DEVICE_PATH_PROTOCOL* FilePath;
  UINTN FilePathBytes;        // the first path, end node included
  const UINT8* OptionalData;  // nullptr when empty
  UINT32 OptionalDataSize;
  bool HasTrailer;
  OptionTrailer Trailer;  // zero without a trailer
};

// Validates and splits a load option variable. EFI_INVALID_PARAMETER for any malformed part:
// size not above 6, no description terminator, FilePathListLength 0 or beyond the data, a node
// shorter than its header or crossing FilePathListLength, no end-of-entire-path node.
EFI_STATUS ParseLoadOptionBytes(ConstByteSpan bytes, LoadOptionView* view);

// Size of the variable the record is written as (trailer included); 0 when the record cannot be
// written (no path or an invalid one, a path too long for FilePathListLength).
UINTN LoadOptionVariableSize(const LoadOption& option);
// Builds the variable content into out, which must hold LoadOptionVariableSize bytes.
EFI_STATUS BuildLoadOptionBytes(const LoadOption& option, ByteSpan out);

// "Boot####" or "Driver####" with four upper-case hexadecimal digits.
inline constexpr UINTN kOptionNameChars = 11;  // "Driver####" and its terminator
void FormatOptionName(UINT16 number, UINT32 type, CHAR16 (&name)[kOptionNameChars]);
// The number and type a variable name stands for: type driver unless the name starts with 'B';
// the four characters after the prefix are hexadecimal digits, anything else counts as 0.
void ParseOptionName(const CHAR16* name, UINT64* number, UINT32* type);

// Equal for searches: descriptions, paths and optional data identical (and the type, when asked).
bool LoadOptionsEqual(const LoadOption& searched, const LoadOption& candidate, bool compareType);

// Index of the first occurrence of number in order, or order.Size() when absent.
UINTN FindOptionNumber(Span<const UINT16> order, UINT16 number);
// Closes the gap at index; the order is one shorter afterwards.
void RemoveOrderEntry(Span<UINT16> order, UINTN index);

// Removes number from the record as a deletion of its option does: OptionNumbers and
// EntryEnabled close the gap, OrderIndex drops the entry and is renumbered. False (and no
// change) when the first EntryCount entries do not list the number.
bool RemoveFromUefiBootOrder(UefiBootOrderRecord* record, UINT16 number);

// The lowest number not in order and not bootNext (when given); scratch is 8 KiB for the
// bitmap of used numbers. EFI_OUT_OF_RESOURCES when none is left.
inline constexpr UINTN kOptionNumberBitmapBytes = 0x10000 / 8;
EFI_STATUS FindFreeOptionNumber(Span<const UINT16> order, const UINT16* bootNext, ByteSpan scratch, UINT16* number);

// The maker's boot permission rules, given both records, or nullptr for both when either is
// unavailable.
struct MakerBootSettings {
  UefiBootOrderRecord Order;
  BootOptionsRecord Options;
};
bool IsBootAllowedBy(const LoadOption& option, const MakerBootSettings* settings);

// Moves the entries that are on the embedded recovery device behind all others, keeping the
// order within both groups (a stable partition of the first EntryCount OptionNumbers). Each
// option's EntryEnabled flag moves with it and OrderIndex values are renumbered to the options'
// new positions. onDevice
// tells for an option number whether its Boot#### reads and lies on the device; it is asked once
// per entry. Returns whether anything moved; a record with RepairDisabled set or fewer than two
// entries is never changed.
using OnDevicePredicate = bool (*)(UINT16 number, void* context);
bool PartitionEmbeddedLast(UefiBootOrderRecord* record, OnDevicePredicate onDevice, void* context);

}  // namespace zk::recovery
