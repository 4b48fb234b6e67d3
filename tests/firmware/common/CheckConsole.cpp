#include "tests/firmware/common/CheckConsole.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Print.h"

namespace zk::fwcheck {

void CheckLine(const CHAR8* format, ...) {
  CHAR16 line[160];
  VaList args;
  ZK_VA_START(args, format);
  UnicodeVSPrintAsciiFormat(line, sizeof(line), format, args);
  ZK_VA_END(args);
  ConsoleText(line);
  ConsoleText(u"\r\n");
}

void ConsoleText(const CHAR16* text) {
  if (gST != nullptr && gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16*>(text));
  }
}

}  // namespace zk::fwcheck
