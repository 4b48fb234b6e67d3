/*
 * Builds a URL with a user name and password between scheme and host, in a buffer of fixed size.
 * ComposeUrlText finds the scheme, then adds each piece through Append, which checks the room
 * first and keeps the text terminated. All appends share one running length, and the first that
 * fails stops the rest.
 */
#include "recovery/core/UrlCompose.h"

#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"

namespace zk::recovery {
namespace {

constexpr const CHAR8* kSchemes[] = {"https://", "http://", "ftp://"};

bool IsUnreserved(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes nothing when the text and its NUL do not fit. With 6 of 10 bytes used, 3 more characters
// fit (6 + 3 + 1 = 10) and 4 do not.
bool Append(CHAR8* dest, UINTN destSize, UINTN* used, const CHAR8* text, UINTN length) {
  if (*used + length + 1 > destSize) {
    return false;
  }
  for (UINTN i = 0; i < length; ++i) {
    dest[(*used)++] = text[i];
  }
  dest[*used] = '\0';
  return true;
}

UINTN SafeLength(const CHAR8* s) { return s == nullptr ? 0 : AsciiStrLen(s); }

}  // namespace

bool AppendPercentEncoded(CHAR8* dest, UINTN destSize, UINTN* used, const CHAR8* text) {
  static constexpr CHAR8 kHex[] = "0123456789ABCDEF";
  for (const CHAR8* p = text; *p != '\0'; ++p) {
    // Made unsigned, so that a byte of 0x80 or more gives a table index of 8 to 15 and not a
    // negative one.
    const UINT8 c = static_cast<UINT8>(*p);
    if (IsUnreserved(static_cast<CHAR8>(c))) {
      if (!Append(dest, destSize, used, p, 1)) {
        return false;
      }
      continue;
    }
    // An '@' is 0x40 and becomes %40; left as it is, it could be taken for the end of the
    // credentials.
    const CHAR8 escape[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    if (!Append(dest, destSize, used, escape, 3)) {
      return false;
    }
  }
  return true;
}

UINTN ComposedUrlCapacity(const CHAR8* url, const CHAR8* user, const CHAR8* password) {
  // The last 3 covers ':', '@' and the NUL. A 20-character URL with user "ab" and password "c"
  // gives 20 + 3 * 3 + 3 = 32.
  return SafeLength(url) + 3 * (SafeLength(user) + SafeLength(password)) + 3;
}

EFI_STATUS ComposeUrlText(const CHAR8* url, const CHAR8* user, const CHAR8* password, CHAR8* dest, UINTN destSize) {
  if (url == nullptr || user == nullptr || password == nullptr || dest == nullptr || destSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  dest[0] = '\0';
  const CHAR8* scheme = nullptr;
  UINTN schemeLength = 0;
  for (const CHAR8* candidate : kSchemes) {
    const UINTN length = AsciiStrLen(candidate);
    if (AsciiStrnCmp(url, candidate, length) == 0) {
      scheme = candidate;
      schemeLength = length;
      break;
    }
  }
  if (scheme == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN used = 0;
  bool fits = Append(dest, destSize, &used, scheme, schemeLength);
  // An empty user leaves out the password as well.
  if (fits && user[0] != '\0') {
    fits = AppendPercentEncoded(dest, destSize, &used, user) && Append(dest, destSize, &used, ":", 1) &&
           AppendPercentEncoded(dest, destSize, &used, password) && Append(dest, destSize, &used, "@", 1);
  }
  const CHAR8* rest = url + schemeLength;
  fits = fits && Append(dest, destSize, &used, rest, AsciiStrLen(rest));
  if (!fits) {
    // The part written may hold credentials, and an empty string is wiped only to its NUL.
    SecureZeroMem(dest, destSize);
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
