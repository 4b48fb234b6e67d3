// The few C runtime symbols the compiler may emit calls to in a PE32+ image that links no
// runtime library. Only the firmware build links this file.
#include "platform/uefi/Base.h"

extern "C" {

void* memset(void* buffer, int value, size_t length) {
  volatile UINT8* p = static_cast<volatile UINT8*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    p[i] = static_cast<UINT8>(value);
  }
  return buffer;
}

void* memmove(void* destination, const void* source, size_t length) {
  volatile UINT8* d = static_cast<volatile UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  if (d < s) {
    for (size_t i = 0; i < length; ++i) {
      d[i] = s[i];
    }
  } else {
    for (size_t i = length; i > 0; --i) {
      d[i - 1] = s[i - 1];
    }
  }
  return destination;
}

void* memcpy(void* destination, const void* source, size_t length) { return memmove(destination, source, length); }

int memcmp(const void* a, const void* b, size_t length) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  return 0;
}

// Floating-point use marker that lld-link expects from clang-compiled objects.
int _fltused = 0;
}
