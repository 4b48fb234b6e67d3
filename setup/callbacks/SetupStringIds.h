// The setup strings the question dialogs show, by their number in the strings package.
#pragma once

#include "platform/uefi/HiiPackage.h"

namespace zk::setup {

// FetchSetupText passes these numbers to the HII database unchanged, so they must follow the
// strings package: if the package is renumbered, a dialog shows another text or fails for lack of
// one.
inline constexpr EFI_STRING_ID kStrBlank = 152;
// The only button of ShowMessageBox; without this text the box is not shown at all.
inline constexpr EFI_STRING_ID kStrOk = 300;
// Stands before the current value in EditStringField, on the same line if both fit.
inline constexpr EFI_STRING_ID kStrCurrentSetting = 792;
// The last line of the edit box, fetched only when the caller asks for the hint.
inline constexpr EFI_STRING_ID kStrClearHint = 793;
inline constexpr EFI_STRING_ID kStrFeatureByteCrcFailed = 797;
inline constexpr EFI_STRING_ID kStrBuildId = 910;
inline constexpr EFI_STRING_ID kStrSystemBoardCtNumber = 916;
inline constexpr EFI_STRING_ID kStrSkuNumber = 918;
inline constexpr EFI_STRING_ID kStrProductName = 960;
inline constexpr EFI_STRING_ID kStrSerialNumber = 969;
inline constexpr EFI_STRING_ID kStrFeatureByte = 1022;
inline constexpr EFI_STRING_ID kStrAssetTrackingNumber = 1072;
inline constexpr EFI_STRING_ID kStrOwnershipTag = 1073;
inline constexpr EFI_STRING_ID kStrProductFamily = 1074;
// Used as the title of the UUID edit box.
inline constexpr EFI_STRING_ID kStrSmbiosUuid = 1087;

inline constexpr EFI_STRING_ID kStrAdminPasswordTitle = 1089;
inline constexpr EFI_STRING_ID kStrPowerOnPasswordTitle = 1090;
inline constexpr EFI_STRING_ID kStrChangeAdminTitle = 1092;
inline constexpr EFI_STRING_ID kStrChangePowerOnTitle = 1094;
inline constexpr EFI_STRING_ID kStrEnterAdmin = 1095;
inline constexpr EFI_STRING_ID kStrEnterPowerOn = 1096;
inline constexpr EFI_STRING_ID kStrConfirm = 1097;
inline constexpr EFI_STRING_ID kStrMismatch = 1098;
inline constexpr EFI_STRING_ID kStrEmpty = 1099;
inline constexpr EFI_STRING_ID kStrOldPassword = 1100;
inline constexpr EFI_STRING_ID kStrNewPassword = 1101;
inline constexpr EFI_STRING_ID kStrInvalidPassword = 1102;
inline constexpr EFI_STRING_ID kStrPolicyError = 1103;
inline constexpr EFI_STRING_ID kStrPolicySelect = 1104;
inline constexpr EFI_STRING_ID kStrPolicyMinLength = 1105;
inline constexpr EFI_STRING_ID kStrPolicyNoSpaces = 1106;
inline constexpr EFI_STRING_ID kStrAdminCredentials = 1107;
inline constexpr EFI_STRING_ID kStrInvalidCredentials = 1108;
inline constexpr EFI_STRING_ID kStrPasswordPolicies = 1242;
// The three rules after this one have no names of their own: number is 1245, upper case 1246 and
// lower case 1247, so the four must stay consecutive.
inline constexpr EFI_STRING_ID kStrPolicySymbol = 1244;  // then number, upper and lower case

}  // namespace zk::setup
