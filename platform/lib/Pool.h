// Pool memory and the guards that give it back on every path.
#pragma once

#include "platform/lib/Core.h"
#include "platform/lib/Globals.h"

namespace zk {

// Boot-services pool; nullptr when the allocation fails (or size is 0).
void* AllocatePool(UINTN size);
void* AllocateZeroPool(UINTN size);
// A pool copy of size bytes at source; nullptr when size is 0, source is null or allocation fails.
void* AllocateCopyPool(UINTN size, const void* source);
// Frees a pool buffer; nullptr is ignored.
void FreePool(void* buffer);
// Overwrites a secret before its memory is given back.
void SecureZeroMem(void* buffer, UINTN size);

// Owns one pool buffer. Move-only; frees on destruction.
template <typename T> class PoolPtr {
 public:
  constexpr PoolPtr() = default;
  explicit PoolPtr(T* pointer) : pointer_(pointer) {}
  PoolPtr(const PoolPtr&) = delete;
  PoolPtr& operator=(const PoolPtr&) = delete;
  PoolPtr(PoolPtr&& other) noexcept : pointer_(Exchange(other.pointer_, static_cast<T*>(nullptr))) {}
  PoolPtr& operator=(PoolPtr&& other) noexcept {
    if (this != &other) {
      Reset(Exchange(other.pointer_, static_cast<T*>(nullptr)));
    }
    return *this;
  }
  ~PoolPtr() { Reset(); }

  T* Get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T& operator[](size_t i) const { return pointer_[i]; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // For out-parameters of services that hand back a pool buffer; frees any previous one.
  T** Receive() {
    Reset();
    return &pointer_;
  }
  void** ReceiveVoid() {
    Reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  T* Release() { return Exchange(pointer_, static_cast<T*>(nullptr)); }
  void Reset(T* pointer = nullptr) {
    if (pointer_ != nullptr) {
      FreePool(pointer_);
    }
    pointer_ = pointer;
  }

 private:
  T* pointer_ = nullptr;
};

// Allocates size bytes (zeroed) as a T buffer.
template <typename T> PoolPtr<T> AllocatePoolAs(UINTN size) {
  return PoolPtr<T>(static_cast<T*>(AllocateZeroPool(size)));
}

// A buffer holding a secret: wiped before it is freed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Wipe(); }

  // Takes ownership of a pool buffer of size bytes.
  void Adopt(void* buffer, UINTN size) {
    Wipe();
    buffer_ = buffer;
    size_ = size;
  }
  void* Get() const { return buffer_; }
  UINTN Size() const { return size_; }
  void Wipe() {
    if (buffer_ != nullptr) {
      SecureZeroMem(buffer_, size_);
      FreePool(buffer_);
    }
    buffer_ = nullptr;
    size_ = 0;
  }

 private:
  void* buffer_ = nullptr;
  UINTN size_ = 0;
};

// Runs an action at scope exit unless dismissed at a commit point.
template <typename F> class ScopeGuard {
 public:
  explicit ScopeGuard(F action) : action_(Move(action)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) {
      action_();
    }
  }
  void Dismiss() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

// Raises the task priority level for the guard's lifetime.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL level) : old_(gBS->RaiseTPL(level)) {}
  TplGuard(const TplGuard&) = delete;
  TplGuard& operator=(const TplGuard&) = delete;
  ~TplGuard() { gBS->RestoreTPL(old_); }

 private:
  EFI_TPL old_;
};

// Runs the guarded work at TPL_APPLICATION, also from a notification function: RaiseTPL to
// TPL_HIGH_LEVEL yields the caller's level and RestoreTPL drops below it; the destructor puts
// the caller's level back the same way. Notifications queued meanwhile run inside the work.
class ApplicationLevelGuard {
 public:
  ApplicationLevelGuard() : old_(gBS->RaiseTPL(TPL_HIGH_LEVEL)) { gBS->RestoreTPL(TPL_APPLICATION); }
  ApplicationLevelGuard(const ApplicationLevelGuard&) = delete;
  ApplicationLevelGuard& operator=(const ApplicationLevelGuard&) = delete;
  ~ApplicationLevelGuard() {
    static_cast<void>(gBS->RaiseTPL(TPL_HIGH_LEVEL));
    gBS->RestoreTPL(old_);
  }

 private:
  EFI_TPL old_;
};

// Owns an event; closes it on destruction unless released.
class EventGuard {
 public:
  EventGuard() = default;
  explicit EventGuard(EFI_EVENT event) : event_(event) {}
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;
  ~EventGuard() {
    if (event_ != nullptr) {
      static_cast<void>(gBS->CloseEvent(event_));  // the guard's own open event
    }
  }
  EFI_EVENT* Receive() { return &event_; }
  EFI_EVENT Get() const { return event_; }
  EFI_EVENT Release() { return Exchange(event_, static_cast<EFI_EVENT>(nullptr)); }

 private:
  EFI_EVENT event_ = nullptr;
};

}  // namespace zk
