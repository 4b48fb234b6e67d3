// The maker's two setup-owned boot variables (vendor settings GUID): ZK_UefiBootOrder, the
// user's boot order with per-entry enables, and ZK_BootOptions, the boot settings bytes.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::recovery {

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

}  // namespace zk::recovery
