// What the firmware check reads: one fact a line, "zk-<kind> ...", written to the firmware
// console, which OVMF mirrors on the serial port. Lines stay short (a terminal is 80 columns).
#pragma once

#include "platform/uefi/Base.h"

namespace zk::fwcheck {

// An ASCII format as in platform/lib/Print.h (%s takes UCS-2, %a ASCII, %r a status); the line
// ends in CR LF.
void CheckLine(const CHAR8* format, ...);

// Text as it is, for the boxes a stand-in draws.
void ConsoleText(const CHAR16* text);

}  // namespace zk::fwcheck
