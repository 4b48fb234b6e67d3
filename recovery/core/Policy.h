// Recovery policy and trigger predicates over the stored variables, the Fast Boot bit and a
// few vendor services. Each call reads anew (only interface pointers are cached), none writes,
// and whatever cannot be read yields the documented default.
#pragma once

#include "platform/uefi/DevicePath.h"
#include "platform/vendor/EmbeddedRecoveryDeviceProtocol.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "recovery/core/PolicyRules.h"

namespace zk::recovery {

bool IsRecoveryNeeded();
// type (optional) receives the pending request type.
bool GetPendingTrigger(UINT8* type);
bool HasFactoryFeature();
bool IsAndroidBuild();
bool IsFactoryMode();
bool IsAedAllowed();
bool IsAedActive();
bool IsNetworkRecoveryAllowed();
bool IsEmbeddedRecoveryAllowed();
bool IsFastBootInEffect();
bool IsUnattendedMode();

// ZkCpr, when it can be read; bytes a short variable lacks take the forms' default.
EFI_STATUS ReadCprRecord(CprRecord* record);

// The embedded recovery device's protocol; *device must be null on entry
// (EFI_INVALID_PARAMETER otherwise). The first successful lookup is kept for the boot.
EFI_STATUS LocateEmbeddedDevice(EmbeddedRecoveryDeviceProtocol** device);
// The embedded recovery device's path (owned by the service); the LocateProtocol status when
// its path protocol is absent, else the status of GetDevicePath.
EFI_STATUS GetEmbeddedDevicePath(EFI_DEVICE_PATH_PROTOCOL** path);

// The settings provider's configuration flags block (8 bytes, zeroed before the call).
EFI_STATUS GetRecoveryConfigFlags(RecoveryFlagsBlock* block);

}  // namespace zk::recovery
