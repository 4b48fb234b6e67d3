#include "platform/lib/Pool.h"

#include "platform/lib/Memory.h"

namespace zk {

void* AllocatePool(UINTN size) {
  void* buffer = nullptr;
  if (size == 0 || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

void* AllocateZeroPool(UINTN size) {
  void* buffer = AllocatePool(size);
  if (buffer != nullptr) {
    SetMem(buffer, size, 0);
  }
  return buffer;
}

void* AllocateCopyPool(UINTN size, const void* source) {
  if (source == nullptr) {
    return nullptr;
  }
  void* buffer = AllocatePool(size);
  if (buffer != nullptr) {
    CopyMem(buffer, source, size);
  }
  return buffer;
}

void FreePool(void* buffer) {
  if (buffer != nullptr) {
    // Only a buffer this pool never handed out fails, and the caller cannot mend that.
    static_cast<void>(gBS->FreePool(buffer));
  }
}

void SecureZeroMem(void* buffer, UINTN size) {
  // Volatile stores, so that the wipe is not dropped as a dead store before the free.
  volatile UINT8* p = static_cast<volatile UINT8*>(buffer);
  for (UINTN i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

}  // namespace zk
