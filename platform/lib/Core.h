// The freestanding core library of the drivers: the few generic pieces that the standard library
// would give a hosted program (move, spans, string views, placement construction).
//
// Driver code includes no standard-library header; everything generic it needs lives here, in
// namespace zk, so that a host build and a PE32+ build see the same code.
#pragma once

#include "platform/uefi/Base.h"

namespace zk {

struct PlacementTag {};
inline constexpr PlacementTag kPlacement{};

}  // namespace zk

// Placement construction without <new>: a tagged overload, so that it can never collide with
// the standard one in host translation units that include both.
inline void* operator new(size_t, void* where, zk::PlacementTag) noexcept { return where; }
inline void operator delete(void*, void*, zk::PlacementTag) noexcept {}

namespace zk {

template <typename T> struct RemoveReference { using Type = T; };
template <typename T> struct RemoveReference<T&> { using Type = T; };
template <typename T> struct RemoveReference<T&&> { using Type = T; };

template <typename T> constexpr typename RemoveReference<T>::Type&& Move(T&& value) noexcept {
  return static_cast<typename RemoveReference<T>::Type&&>(value);
}

template <typename T> constexpr T&& Forward(typename RemoveReference<T>::Type& value) noexcept {
  return static_cast<T&&>(value);
}

template <typename T> constexpr T Exchange(T& target, T replacement) noexcept {
  T old = Move(target);
  target = Move(replacement);
  return old;
}

template <typename T> constexpr const T& Min(const T& a, const T& b) { return b < a ? b : a; }
template <typename T> constexpr const T& Max(const T& a, const T& b) { return a < b ? b : a; }

template <typename T, size_t N> constexpr size_t CountOf(const T (&)[N]) { return N; }

// A view of contiguous elements that it does not own.
template <typename T> class Span {
 public:
  constexpr Span() = default;
  constexpr Span(T* data, size_t size) : data_(data), size_(size) {}
  template <size_t N> constexpr Span(T (&array)[N]) : data_(array), size_(N) {}

  constexpr T* Data() const { return data_; }
  constexpr size_t Size() const { return size_; }
  constexpr bool Empty() const { return size_ == 0; }
  constexpr T& operator[](size_t i) const { return data_[i]; }
  constexpr T* begin() const { return data_; }
  constexpr T* end() const { return data_ + size_; }
  constexpr Span First(size_t n) const { return Span(data_, n < size_ ? n : size_); }
  constexpr Span Subspan(size_t offset) const {
    return offset >= size_ ? Span(data_ + size_, 0) : Span(data_ + offset, size_ - offset);
  }
  constexpr Span Subspan(size_t offset, size_t count) const { return Subspan(offset).First(count); }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

using ByteSpan = Span<UINT8>;
using ConstByteSpan = Span<const UINT8>;

// A view of characters, not necessarily NUL-terminated.
template <typename C> class BasicStringView {
 public:
  constexpr BasicStringView() = default;
  constexpr BasicStringView(const C* data, size_t length) : data_(data), length_(length) {}
  // From a NUL-terminated string; a null pointer gives an empty view.
  constexpr BasicStringView(const C* text) : data_(text), length_(0) {
    if (text != nullptr) {
      while (text[length_] != 0) {
        ++length_;
      }
    }
  }

  constexpr const C* Data() const { return data_; }
  constexpr size_t Length() const { return length_; }
  constexpr bool Empty() const { return length_ == 0; }
  constexpr C operator[](size_t i) const { return data_[i]; }
  constexpr const C* begin() const { return data_; }
  constexpr const C* end() const { return data_ + length_; }

  constexpr BasicStringView Substring(size_t offset, size_t count = static_cast<size_t>(-1)) const {
    if (offset > length_) {
      offset = length_;
    }
    const size_t rest = length_ - offset;
    return BasicStringView(data_ + offset, count < rest ? count : rest);
  }
  constexpr bool StartsWith(BasicStringView prefix) const {
    return prefix.length_ <= length_ && Substring(0, prefix.length_) == prefix;
  }
  constexpr bool operator==(BasicStringView other) const {
    if (length_ != other.length_) {
      return false;
    }
    for (size_t i = 0; i < length_; ++i) {
      if (data_[i] != other.data_[i]) {
        return false;
      }
    }
    return true;
  }

 private:
  const C* data_ = nullptr;
  size_t length_ = 0;
};

using StringView = BasicStringView<CHAR16>;
using AsciiStringView = BasicStringView<CHAR8>;

// Unaligned little-endian access for packed records and on-disk structures.
inline UINT16 ReadLe16(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT16>(b[0] | (b[1] << 8));
}
inline UINT32 ReadLe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16) |
         (static_cast<UINT32>(b[3]) << 24);
}
inline UINT64 ReadLe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT64>(ReadLe32(b)) | (static_cast<UINT64>(ReadLe32(b + 4)) << 32);
}
inline void WriteLe16(void* p, UINT16 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteLe32(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<UINT8>(v >> (8 * i));
  }
}
inline void WriteLe64(void* p, UINT64 v) {
  WriteLe32(p, static_cast<UINT32>(v));
  WriteLe32(static_cast<UINT8*>(p) + 4, static_cast<UINT32>(v >> 32));
}

}  // namespace zk
