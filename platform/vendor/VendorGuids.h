// Vendor GUIDs that are not protocols: variable namespaces, event groups, markers whose mere
// presence means something, configuration entries and HOBs.
#pragma once

#include "platform/uefi/Base.h"

// ---------------------------------------------------------------------------------------------
// Variable namespaces

// The maker's settings (ZkCpr, ZK_BootOptions, AndroidSupport, the setup varstores).
inline constexpr EFI_GUID gZkVendorVariableGuid = {
    0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};
// Factory data (FactoryConfig, FactoryConfigFlags, BuildId, ZK_MUD).
inline constexpr EFI_GUID gZkFactoryVariableGuid = {
    0x20AB3EB1, 0x3C8F, 0x4A4C, {0xB8, 0x7E, 0x37, 0x24, 0x26, 0x06, 0x6D, 0x97}};
// The recovery driver's policy, trigger and status variables.
inline constexpr EFI_GUID gZkRecoveryVariableGuid = {
    0xB4D7EC15, 0x4C55, 0x44CF, {0x8F, 0x08, 0x7D, 0xE5, 0xC2, 0x0E, 0x4E, 0xD0}};
// Volatile variables that hand the agent its configuration.
inline constexpr EFI_GUID gZkRecoveryAgentVariableGuid = {
    0x43B9C282, 0xA6F5, 0x4C36, {0xB8, 0xDE, 0xC8, 0x73, 0x8F, 0x97, 0x9C, 0x65}};
// SuppressNetworkConfigBackup.
inline constexpr EFI_GUID gZkNetworkConfigBackupVariableGuid = {
    0x6718CECF, 0xD788, 0x11E3, {0xA2, 0x00, 0x78, 0xE7, 0xD1, 0xAF, 0x36, 0xD1}};
// BornOnDate.
inline constexpr EFI_GUID gZkBornOnDateVariableGuid = {
    0x8C372886, 0xD814, 0x4E20, {0xA7, 0xC9, 0x88, 0xF1, 0xA7, 0x62, 0x95, 0xFA}};

// ---------------------------------------------------------------------------------------------
// Event groups and markers (protocols installed with a NULL interface)

// Signalled by another driver: Fast Boot must be switched off and the machine reset.
inline constexpr EFI_GUID gFastBootOffEventGroupGuid = {
    0x6BDDAA89, 0x7C19, 0x4332, {0x97, 0x94, 0xAD, 0xE1, 0x57, 0xC5, 0x6E, 0xCC}};
// Present at start when the token service can answer at once.
inline constexpr EFI_GUID gTokenServiceReadyProtocolGuid = {
    0x063DE372, 0xCE7E, 0x476F, {0xB5, 0x5D, 0x30, 0x22, 0x2D, 0x60, 0x66, 0x20}};
// Each installation asks for the embedded recovery device's boot-order repair.
inline constexpr EFI_GUID gBootOrderRepairTriggerGuid = {
    0xE42185CB, 0xE4DB, 0x4CE3, {0xB0, 0x49, 0xE9, 0x9A, 0x3C, 0xD9, 0x36, 0xF8}};
// On a volume handle: never a recovery source or a removable-media boot candidate.
inline constexpr EFI_GUID gExcludedVolumeMarkerGuid = {
    0xE03FCEC9, 0xF871, 0x4CAE, {0xBB, 0xC3, 0x34, 0x6E, 0xE3, 0x20, 0x79, 0xF0}};
// Located by both drivers; no operation is called.
inline constexpr EFI_GUID gCompanionProtocolGuid = {
    0x2303A642, 0x7CCC, 0x4AC4, {0xBA, 0x62, 0x85, 0x5F, 0xD4, 0x42, 0xFD, 0x39}};
// Installed and uninstalled at once around a wireless connection to wake listeners.
inline constexpr EFI_GUID gWirelessConnectStartSignalGuid = {
    0x61F76D61, 0x030F, 0x4716, {0xB5, 0x06, 0x93, 0x4C, 0xEB, 0x88, 0xE2, 0x3F}};
inline constexpr EFI_GUID gWirelessConnectEndSignalGuid = {
    0xA4C6EA9A, 0x1A5E, 0x4F4E, {0x9F, 0x40, 0x88, 0xF1, 0x9B, 0x94, 0x62, 0x35}};
// Its installation starts the System Information fill of the setup driver.
inline constexpr EFI_GUID gSystemInfoReadyProtocolGuid = {
    0x769ECFD6, 0xAA42, 0x4DE4, {0x84, 0x1C, 0xE7, 0x74, 0xB7, 0x9D, 0x55, 0xBD}};

// ---------------------------------------------------------------------------------------------
// Platform configuration and HOBs

// Token space of the platform configuration entries 0xF0000001 to 0xF0000004.
inline constexpr EFI_GUID gZkNetworkPcdTokenSpaceGuid = {
    0x156C508E, 0x5C86, 0x4107, {0xB6, 0xA4, 0x4F, 0xED, 0x96, 0x33, 0x42, 0x1F}};
#define ZK_PCD_RECOVERY_INTERFACE_HANDLE 0xF0000001u  // UINT64
#define ZK_PCD_RECOVERY_NOT_NEEDED 0xF0000002u        // BOOLEAN
#define ZK_PCD_WIRELESS_EXCLUDED 0xF0000003u          // UINT64
#define ZK_PCD_WIRELESS_CONNECTED 0xF0000004u         // BOOLEAN

// Token space of the recovery-enabled flag, token 0x2000002B (BOOLEAN, PI PCD protocol).
inline constexpr EFI_GUID gZkRecoveryPcdTokenSpaceGuid = {
    0x4ECDE820, 0x892D, 0x4B17, {0x86, 0x09, 0x34, 0x5C, 0xD6, 0x1E, 0x06, 0xD2}};
#define ZK_PCD_RECOVERY_ENABLED 0x2000002Bu

// Token space of the reset after a changed memory-type information variable, token 2
// (BOOLEAN, PI PCD protocol).
inline constexpr EFI_GUID gZkMemoryTypePcdTokenSpaceGuid = {
    0x63826333, 0xE603, 0x4B1C, {0x9E, 0xFA, 0x08, 0x18, 0x67, 0xC7, 0xE0, 0x17}};
#define ZK_PCD_RESET_ON_MEMORY_TYPE_CHANGE 2u

// Dynamic tokens of the firmware kit's PCD protocol (all BOOLEAN).
#define ZK_PCD_UPDATE_MEMORY_TYPE_INFORMATION 554u
#define ZK_PCD_ENCRYPTED_DISK_BOOT_SETTING 545u
#define ZK_PCD_USB_HOST_CONTROLLERS_CONNECTED 457u

// GUID-extension HOB whose data starts with the time-stamp counter's ticks per second.
inline constexpr EFI_GUID gZkTimeBaseHobGuid = {
    0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}};
