// Small platform-state services: boot state, unattended mode and the boot setting. None takes
// an interface argument.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/vendor/VendorTable.h"

inline constexpr EFI_GUID gBootStateProtocolGuid = {
    0xEAF1359E, 0x6C1E, 0x4D1D, {0xAA, 0x77, 0x79, 0x6D, 0xDC, 0x88, 0x27, 0xD9}};
inline constexpr EFI_GUID gUnattendedModeProtocolGuid = {
    0x7EC26682, 0x7FBC, 0x4E1B, {0xA2, 0xFD, 0x8F, 0x91, 0x31, 0xAF, 0xE4, 0x2E}};
inline constexpr EFI_GUID gBootSettingProtocolGuid = {
    0x1759F9A6, 0x8B86, 0x42FB, {0xBC, 0xBF, 0xEA, 0x98, 0x71, 0xBF, 0xAE, 0x49}};

// The caller presets the value to 5; 1 keeps Fast Boot in effect.
#define BOOT_STATE_PRESET 5u
#define BOOT_STATE_FAST_BOOT 1u
typedef EFI_STATUS(EFIAPI* BOOT_STATE_GET_STATE)(UINT32* State);

struct BootStateProtocol {
  BOOT_STATE_GET_STATE GetState;
};
ZK_VENDOR_SLOT(BootStateProtocol, GetState, 0);

// TRUE: the platform runs without user interaction.
typedef BOOLEAN(EFIAPI* UNATTENDED_MODE_IS_ACTIVE)();

struct UnattendedModeProtocol {
  UNATTENDED_MODE_IS_ACTIVE IsActive;
};
ZK_VENDOR_SLOT(UnattendedModeProtocol, IsActive, 0);

typedef EFI_STATUS(EFIAPI* BOOT_SETTING_ACCESS)(UINT32* Value);

struct BootSettingProtocol {
  BOOT_SETTING_ACCESS GetSetting;
  BOOT_SETTING_ACCESS SetSetting;
};
ZK_VENDOR_SLOT(BootSettingProtocol, GetSetting, 0);
ZK_VENDOR_SLOT(BootSettingProtocol, SetSetting, 1);
