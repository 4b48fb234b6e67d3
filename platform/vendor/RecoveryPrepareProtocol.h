// The two recovery preparation services, run when the configuration flags ask for them. Same
// table under two GUIDs; no interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gRecoveryPrepareProtocolAGuid = {
    0x1A3F7613, 0x2B6F, 0x40DF, {0xAE, 0xAE, 0x05, 0xFC, 0x55, 0x2A, 0x73, 0x72}};
inline constexpr EFI_GUID gRecoveryPrepareProtocolBGuid = {
    0xCB89F0A3, 0xDB6C, 0x4923, {0xB9, 0x40, 0x8A, 0xA1, 0x9D, 0x7B, 0x97, 0x1C}};

typedef EFI_STATUS(EFIAPI* RECOVERY_PREPARE_RUN)();

struct RecoveryPrepareProtocol {
  RECOVERY_PREPARE_RUN Run;
};
ZK_VENDOR_SLOT(RecoveryPrepareProtocol, Run, 0);
