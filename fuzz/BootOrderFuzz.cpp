// BootOrder, DriverOrder and BootNext as stored, and the maker's boot-order records
// (ZK_UefiBootOrder, ZK_BootOptions): the order edits, the free-number search, the permission
// rules and the embedded-device repair. Input: the 104-byte record, the 6-byte options record,
// a flags byte (bit 0: BootNext present; the other bits say which options lie on the device),
// BootNext, then the order's UINT16 numbers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recovery/boot/LoadOptionFormat.h"

namespace {

using namespace zk::recovery;
using zk::ByteSpan;
using zk::Span;

constexpr size_t kHeader = sizeof(UefiBootOrderRecord) + sizeof(BootOptionsRecord) + 1 + 2;

// OrderIndex is a permutation of 1..count over the first count places, 0 behind them.
bool IsPermutation(const UefiBootOrderRecord& r) {
  if (r.EntryCount > kUefiBootOrderEntries) {
    return false;
  }
  bool seen[kUefiBootOrderEntries + 1] = {};
  for (size_t p = 0; p < kUefiBootOrderEntries; ++p) {
    const UINT8 v = r.OrderIndex[p];
    if (p >= r.EntryCount) {
      if (v != 0) {
        return false;
      }
      continue;
    }
    if (v == 0 || v > r.EntryCount || seen[v]) {
      return false;
    }
    seen[v] = true;
  }
  return true;
}

std::vector<UINT16> Listed(const UefiBootOrderRecord& r) {
  std::vector<UINT16> numbers;
  for (size_t i = 0; i < r.EntryCount && i < kUefiBootOrderEntries; ++i) {
    numbers.push_back(static_cast<UINT16>(r.OptionNumbers[i]));  // a copy: the member is unaligned
  }
  return numbers;
}

void Removal(const UefiBootOrderRecord& record, UINT16 number) {
  UefiBootOrderRecord r = record;
  const bool permutation = IsPermutation(r);
  if (!RemoveFromUefiBootOrder(&r, number)) {
    if (std::memcmp(&r, &record, sizeof r) != 0) {
      std::abort();  // nothing removed, nothing changed
    }
    return;
  }
  if (r.EntryCount + 1u != record.EntryCount || (permutation && !IsPermutation(r))) {
    std::abort();
  }
}

void Repair(const UefiBootOrderRecord& record, UINT8 deviceBits) {
  UefiBootOrderRecord r = record;
  struct Context {
    UINT8 bits;
  } context{deviceBits};
  const auto onDevice = [](UINT16 number, void* c) { return ((static_cast<Context*>(c)->bits >> (number % 7)) & 1) != 0; };
  const bool permutation = IsPermutation(r);
  const bool changed = PartitionEmbeddedLast(&r, onDevice, &context);
  std::vector<UINT16> before = Listed(record);
  std::vector<UINT16> after = Listed(r);
  if (!changed) {
    if (std::memcmp(&r, &record, sizeof r) != 0) {
      std::abort();
    }
    return;
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after || (permutation && !IsPermutation(r))) {
    std::abort();
  }
  // Every place of OrderIndex names the same number, every number keeps its flag.
  for (size_t p = 0; permutation && p < r.EntryCount; ++p) {
    const size_t was = record.OrderIndex[p] - 1u;
    const size_t now = r.OrderIndex[p] - 1u;
    if (record.OptionNumbers[was] != r.OptionNumbers[now] || record.EntryEnabled[was] != r.EntryEnabled[now]) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) {
    return 0;
  }
  UefiBootOrderRecord record;
  std::memcpy(&record, data, sizeof record);
  MakerBootSettings settings{};
  settings.Order = record;
  std::memcpy(&settings.Options, data + sizeof record, sizeof settings.Options);
  const UINT8 flags = data[sizeof record + sizeof settings.Options];
  UINT16 bootNext = 0;
  std::memcpy(&bootNext, data + kHeader - 2, 2);
  // The order variable as the store holds it: an odd last byte is not a number.
  std::vector<UINT16> order((size - kHeader) / 2);
  if (!order.empty()) {
    std::memcpy(order.data(), data + kHeader, order.size() * 2);
  }

  for (UINT16 number : Listed(record)) {
    Removal(record, number);
  }
  Removal(record, bootNext);
  Repair(record, static_cast<UINT8>(flags >> 1));

  std::vector<UINT8> scratch(kOptionNumberBitmapBytes);
  UINT16 free = 0;
  const EFI_STATUS found = FindFreeOptionNumber(Span<const UINT16>(order.data(), order.size()),
                                                (flags & 1) != 0 ? &bootNext : nullptr,
                                                ByteSpan(scratch.data(), scratch.size()), &free);
  if (found == EFI_SUCCESS &&
      (std::find(order.begin(), order.end(), free) != order.end() || ((flags & 1) != 0 && free == bootNext))) {
    std::abort();
  }
  for (size_t i = 0; i < order.size() && i < 8; ++i) {
    std::vector<UINT16> edited = order;
    const UINTN index = FindOptionNumber(Span<const UINT16>(edited.data(), edited.size()), order[i]);
    if (index >= edited.size() || edited[index] != order[i]) {
      std::abort();
    }
    RemoveOrderEntry(Span<UINT16>(edited.data(), edited.size()), index);
  }

  // The permission rules over a disk option and a USB one, with and without the records.
  LoadOption option{};
  option.OptionNumber = order.empty() ? 1 : order[0];
  option.OptionFlags = bootNext | (static_cast<UINT32>(flags) << 24);
  option.TrailerTag = (flags & 2) != 0 ? kOptionTrailerTag : 0;
  static const UINT8 kUsbPath[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6,
                                   0, 0,    0x14, 3, 5, 6, 0, 1, 0, 0x7F, 0xFF, 4, 0};
  option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(kUsbPath));
  (void)IsBootAllowedBy(option, &settings);
  (void)IsBootAllowedBy(option, nullptr);
  return 0;
}
