// The library start-up of the recovery driver: the firmware protocols the other subsystems use,
// located once before the start routine. A missing one stays null and its user checks.
#pragma once

#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/protocol/HiiConfigRouting.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiFontImage.h"
#include "platform/uefi/protocol/HiiString.h"
#include "platform/vendor/RecoveryCryptoProtocol.h"

namespace zk::recovery {

struct RecoveryServices {
  EFI_HII_STRING_PROTOCOL* HiiString;
  EFI_HII_DATABASE_PROTOCOL* HiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRouting;
  EFI_HII_FONT_PROTOCOL* HiiFont;
  EFI_HII_IMAGE_PROTOCOL* HiiImage;
  void* Smbios;       // located once; not used further
  void* DxeServices;  // the DXE services table, for the boot code
  RecoveryCryptoProtocol* Crypto;
};
extern RecoveryServices gRecoveryServices;

// Runs before the start routine: locates the services above, arms the companion lookup,
// establishes the time base and zeroes the token and the load-option replacement block.
void InitializeRecoveryLibrary();

// The UINT64 at the start of the time-base HOB's data, 0 without that HOB.
UINT64 TimeBaseFromHob();

// Stores ZkCpr's Enabled byte in the platform configuration database (token 0x2000002B).
EFI_STATUS PublishRecoveryEnabled(UINT8 enabled);

}  // namespace zk::recovery
