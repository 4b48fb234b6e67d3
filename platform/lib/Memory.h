// Memory helpers that need no service: the compiler's builtins on the host, our own CRT in the
// PE32+ image (see platform/crt).
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

// A length of 0 does nothing, whatever the pointers (the builtins would be undefined on nullptr).
inline void CopyMem(void* destination, const void* source, UINTN length) {
  if (length != 0) {
    __builtin_memmove(destination, source, length);
  }
}
inline void SetMem(void* buffer, UINTN length, UINT8 value) {
  if (length != 0) {
    __builtin_memset(buffer, value, length);
  }
}
inline void ZeroMem(void* buffer, UINTN length) { SetMem(buffer, length, 0); }
inline INTN CompareMem(const void* a, const void* b, UINTN length) {
  return length == 0 ? 0 : __builtin_memcmp(a, b, length);
}
inline bool IsZeroBuffer(const void* buffer, UINTN length) {
  const UINT8* p = static_cast<const UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace zk
