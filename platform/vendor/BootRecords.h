// The maker's boot records, byte for byte as stored in variables under the vendor settings
// GUID: ZK_UefiBootOrder (the user's boot order with per-entry enables, written by setup and
// repaired by recovery), ZK_BootOptions (setup's boot settings, read by recovery), and the
// eight-byte trailer the maker's load options carry after their optional data. Drivers write
// and read them; the emulator decodes them for its reports.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr UINTN kUefiBootOrderEntries = 25;

struct EFI_PACKED UefiBootOrderRecord {
  UINT16 EntryCount;                        // at most 25
  UINT8 OrderIndex[kUefiBootOrderEntries];  // one-based into OptionNumbers; 0 past EntryCount
  UINT16 OptionNumbers[kUefiBootOrderEntries];
  UINT8 SetupFlag;
  UINT8 RepairDisabled;                       // nonzero: the embedded-device repair leaves it alone
  UINT8 EntryEnabled[kUefiBootOrderEntries];  // parallel to OptionNumbers; 0 = disabled
};
static_assert(sizeof(UefiBootOrderRecord) == 104);
static_assert(EFI_OFFSET_OF(UefiBootOrderRecord, OrderIndex) == 2);
static_assert(EFI_OFFSET_OF(UefiBootOrderRecord, OptionNumbers) == 27);
static_assert(EFI_OFFSET_OF(UefiBootOrderRecord, SetupFlag) == 77);
static_assert(EFI_OFFSET_OF(UefiBootOrderRecord, RepairDisabled) == 78);
static_assert(EFI_OFFSET_OF(UefiBootOrderRecord, EntryEnabled) == 79);

// One byte per setting, nonzero = enabled.
struct EFI_PACKED BootOptionsRecord {
  UINT8 NetworkBoot;
  UINT8 Reserved1;
  UINT8 FastBoot;
  UINT8 StartupDelay;
  UINT8 CdRomBoot;
  UINT8 UsbStorageBoot;
};
static_assert(sizeof(BootOptionsRecord) == 6);
static_assert(EFI_OFFSET_OF(BootOptionsRecord, FastBoot) == 2);
static_assert(EFI_OFFSET_OF(BootOptionsRecord, StartupDelay) == 3);
static_assert(EFI_OFFSET_OF(BootOptionsRecord, CdRomBoot) == 4);
static_assert(EFI_OFFSET_OF(BootOptionsRecord, UsbStorageBoot) == 5);

// Variable names, under the maker's settings GUID.
inline constexpr const CHAR16* kUefiBootOrderName = u"ZK_UefiBootOrder";
inline constexpr const CHAR16* kBootOptionsName = u"ZK_BootOptions";

// The record as stored, when it can be used at all: exactly 104 bytes and EntryCount <= 25.
// Anything else is never read for decisions, edited or repaired.
inline bool IsUsableUefiBootOrder(UINTN size, const UefiBootOrderRecord& record) {
  return size == sizeof(UefiBootOrderRecord) && record.EntryCount <= kUefiBootOrderEntries;
}

// The trailer after the optional data of the maker's load options; a variable whose last four
// bytes are not the tag has none and is a plain UEFI load option.
inline constexpr UINT32 kOptionTrailerTag = 0x5A4B5349;

struct EFI_PACKED OptionTrailer {
  UINT32 OptionFlags;
  UINT32 Tag;  // kOptionTrailerTag
};
static_assert(sizeof(OptionTrailer) == 8);
static_assert(EFI_OFFSET_OF(OptionTrailer, Tag) == 4);

// OptionFlags: bits 3..10 are the device class, class 1 the optical drives; bit 27 forbids
// booting the option.
inline constexpr UINT32 kOptionFlagsClassShift = 3;
inline constexpr UINT32 kOptionFlagsClassMask = 0xFF;
inline constexpr UINT32 kOptionClassOptical = 1;
inline constexpr UINT32 kOptionFlagNoBoot = 1u << 27;
