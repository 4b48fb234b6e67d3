/*
 * Turns raw variable bytes into policy answers and compares device paths. The variable checks test
 * pointer and size before they touch a byte, so the result of a variable read can be passed in
 * even when it is empty.
 */
#include "recovery/core/PolicyRules.h"

#include "platform/lib/Core.h"
#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Memory.h"
#include "platform/vendor/RecoveryRequestProtocol.h"

namespace zk::recovery {

bool FirstByteSet(const UINT8* data, UINTN size) { return data != nullptr && size >= 1 && data[0] != 0; }

bool PendingTriggerFromData(const UINT8* data, UINTN size, UINT8* type) {
  if (data == nullptr || size != 1 || data[0] < RECOVERY_REQUEST_USER ||
      data[0] > RECOVERY_REQUEST_RUNTIME_PROTECTION) {
    return false;
  }
  if (type != nullptr) {
    *type = data[0];
  }
  return true;
}

bool FactoryFeatureFromData(const UINT8* data, UINTN size) {
  if (data == nullptr || size != kFactoryConfigSize) {
    return false;
  }
  // Character i occupies bytes 2i and 2i + 1, low byte first; the exact size check above keeps
  // indexes up to 249 in range.
  auto character = [data](UINTN i) { return ReadLe16(data + 2 * i); };
  if (character(0) == 0 || character(1) == 0) {
    return false;
  }
  // 123 two-character codes; characters 246 to 249 are never examined.
  for (UINTN i = 0; i <= 244; i += 2) {
    // Only even positions start a code: a match at characters 2 and 3 counts, while the same
    // letters at 3 and 4 straddle two codes and are passed over.
    if (character(i) == u'q' && character(i + 1) == u'V') {
      return true;
    }
  }
  return false;
}

bool FactoryModeFromFlags(const UINT8* data, UINTN size) {
  return data != nullptr && size > kFactoryModeFlagOffset && data[kFactoryModeFlagOffset] != 0;
}

bool CprFromData(const UINT8* data, UINTN size, CprRecord* record) {
  if (data == nullptr || record == nullptr || size == 0) {
    return false;
  }
  SetMem(record, sizeof(CprRecord), 0);
  CopyMem(record, data, Min<UINTN>(size, sizeof(CprRecord)));
  return true;
}

bool IsDevicePathBytePrefix(const EFI_DEVICE_PATH_PROTOCOL* first, const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr || second == nullptr) {
    return false;
  }
  const UINTN firstSize = GetDevicePathSize(first);
  const UINTN secondSize = GetDevicePathSize(second);
  if (firstSize < kDevicePathNodeHeaderSize || secondSize < kDevicePathNodeHeaderSize) {
    return false;
  }
  // For a first path of 24 bytes, 20 are compared once its 4-byte end node is dropped, and second
  // must hold at least 20 bytes ahead of its own end node.
  const UINTN length = firstSize - kDevicePathNodeHeaderSize;
  return length <= secondSize - kDevicePathNodeHeaderSize && CompareMem(first, second, length) == 0;
}

}  // namespace zk::recovery
