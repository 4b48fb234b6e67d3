// Driver-wide state of SetupFormsDxe: the protocols found at load, one record per form set, and
// the strings-only package list. Constant-initialised (a firmware image runs no global
// constructors); it lives until the next reset, as nothing of this driver is ever unloaded.
#pragma once

#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/uefi/protocol/HiiConfigRouting.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiFontImage.h"
#include "platform/uefi/protocol/HiiString.h"

namespace zk::setup {

// "SMSI" in memory order; set, never tested.
inline constexpr UINT64 kSetupPrivateSignature = 0x49534D53;

// One per form set, in form-set table order. Other firmware components reach the handles through
// FormSetHandleProtocol; the layout is the driver's own, but it is pinned so that the one block of
// four records stays as sized.
struct SetupPrivateRecord {
  UINT64 Signature;
  EFI_HANDLE DriverHandle;  // carries the device path and Config Access of the form set
  EFI_HII_HANDLE HiiHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_GUID FormSetGuid;
};
static_assert(sizeof(SetupPrivateRecord) == 64);
static_assert(EFI_OFFSET_OF(SetupPrivateRecord, ConfigAccess) == 24);
static_assert(EFI_OFFSET_OF(SetupPrivateRecord, FormSetGuid) == 48);

inline constexpr UINTN kFormSetCount = 4;

struct SetupDriverState {
  EFI_HII_STRING_PROTOCOL* hiiString;
  EFI_HII_DATABASE_PROTOCOL* hiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* configRouting;
  EFI_HII_FONT_PROTOCOL* hiiFont;    // located, never called
  EFI_HII_IMAGE_PROTOCOL* hiiImage;  // located, never called
  void* companion;                   // located, never called
  SetupPrivateRecord* records;       // kFormSetCount records, one pool block
  EFI_HII_HANDLE stringsHandle;      // SetupStringsPackageList; null when it could not be registered
};

extern SetupDriverState gSetup;

}  // namespace zk::setup
