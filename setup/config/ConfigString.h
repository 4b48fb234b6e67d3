// Configuration strings as the form browser and the routing protocol exchange them
// (UEFI 2.x section 35.2.1): the header this driver reads, and the request it builds to hand a
// whole varstore to the browser. Pure text handling, no service called.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// Longest varstore name this driver can serve, in characters; no form set declares a longer one.
inline constexpr UINTN kMaxVarstoreNameLength = 63;

struct ConfigHeader {
  EFI_GUID guid;
  CHAR16 name[kMaxVarstoreNameLength + 1];
};

// Reads the GUID and the name of a configuration string. The GUID is the 32 hex digits at
// characters 5 to 36, one byte a pair in memory order; the name runs from character 43 to the
// next '&', four hex digits a character (a trailing group of fewer digits is ignored). The
// "GUID=" and "NAME=" prefixes sit at fixed positions and are not compared.
//   EFI_INVALID_PARAMETER  null, 43 characters or fewer, no '&' at 37, a GUID digit that is not
//                          hex, no '&' after the name, fewer than 4 name digits, a digit of a
//                          name group that is not hex, or a NUL character in the name
//   EFI_BUFFER_TOO_SMALL   the name is longer than kMaxVarstoreNameLength
EFI_STATUS ParseConfigHeader(const CHAR16* config, ConfigHeader* header);

// Size in characters, terminator included, of the request WriteWholeBlockRequest builds.
UINTN WholeBlockRequestLength(const CHAR16* name);

// "GUID=...&NAME=...&PATH=7FFF0400&OFFSET=0&WIDTH=" and the size as 16 hex digits: a request for
// a whole varstore, named by GUID and name (the browser keys its copies by those; the path is
// the bare end node). out holds WholeBlockRequestLength(name) characters.
void WriteWholeBlockRequest(const EFI_GUID& guid, const CHAR16* name, UINTN size, CHAR16* out);

}  // namespace zk::setup
