// Hands System Information values to the firmware's system-information sink, and sets the
// strings of the lines this driver splits itself (long asset tags, the Feature Byte lines).
#pragma once

#include "platform/vendor/SetupPlatformProtocols.h"

namespace zk::setup {

// SetInfoString of the sink; its status.
EFI_STATUS SendInfo(SystemInfoSinkProtocol* sink, UINT32 item, const CHAR16* text);

// The HII string that shows item, in every language of its package list.
void SetItemString(UINT32 item, const CHAR16* text);

// Sets one byte of SetupMemFlags, keeping its attributes; nothing when it cannot be read or is
// shorter than its 6 bytes.
void SetMemoryFlag(UINTN index, UINT8 value);

// The whole text to item first; when the sink took it, a text longer than 50 characters is
// split over the strings of first (ceil(len / 2) characters) and second, and SetupMemFlags
// byte 0 says whether the second line is shown.
void SendLongText(SystemInfoSinkProtocol* sink, UINT32 first, UINT32 second, const CHAR16* text);

// The Feature Byte: the whole text to item 15; when taken, its lines to the strings of items
// 15 to 19 and their number to SetupMemFlags byte 1.
void SendFeatureByte(SystemInfoSinkProtocol* sink, const CHAR16* text);

}  // namespace zk::setup
