// The recovery driver's three string sets as compiled from recovery/ui/strings/*.uni: each array
// is a UINT32 total length (including itself) followed by 15 string packages, en-US first.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::recovery {

extern const UINT8 RecoveryUiStrings[];
extern const UINT32 RecoveryUiStringsSize;
extern const UINT8 ButtonCaptionStrings[];
extern const UINT32 ButtonCaptionStringsSize;
extern const UINT8 SecureBootPromptStrings[];
extern const UINT32 SecureBootPromptStringsSize;

// Package-list GUIDs under which the sets are registered.
inline constexpr EFI_GUID kRecoveryUiStringsGuid = {
    0x09F004D3, 0x38F7, 0x4DFE, {0xAF, 0xA2, 0xEF, 0x2D, 0xEE, 0x28, 0x41, 0x30}};
inline constexpr EFI_GUID kButtonCaptionStringsGuid = {
    0xD8D21DBF, 0x63AB, 0x4673, {0xB4, 0xCB, 0x52, 0x28, 0xDC, 0x5B, 0x30, 0x9E}};
inline constexpr EFI_GUID kSecureBootPromptStringsGuid = {
    0x93B73455, 0x2217, 0x4882, {0xAD, 0x32, 0xC8, 0x07, 0xF5, 0x1A, 0xE3, 0x62}};

}  // namespace zk::recovery
