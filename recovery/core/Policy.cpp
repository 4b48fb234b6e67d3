/*
 * Answers policy questions from UEFI variables, vendor protocols and a CMOS bit, and leaves the
 * meaning of the variable bytes to PolicyRules. The predicates build on each other: IsAedAllowed
 * gates both IsAedActive and IsEmbeddedRecoveryAllowed, and IsFactoryMode falls back to
 * IsAndroidBuild. Unreadable input does not have one common default: the trigger and factory
 * checks answer false, while the AED and network permissions answer true.
 */
#include "recovery/core/Policy.h"

#include "common/CmosAccess.h"
#include "common/UnattendedMode.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/vendor/PlatformStateProtocols.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

// Both pointers are set by their first successful lookup and reused afterwards; a failure leaves
// them null, so the next call looks again.
EmbeddedRecoveryDeviceProtocol* gEmbeddedDevice = nullptr;
EmbeddedRecoveryDevicePathProtocol* gEmbeddedDevicePath = nullptr;

// Whether the variable can be read; data and size describe it when it can.
bool Read(const CHAR16* name, const EFI_GUID& guid, PoolPtr<UINT8>* data, UINTN* size) {
  return !EFI_ERROR(ReadVariable(name, guid, data, size));
}

// The cast is unchecked, so T has to be the interface type that is installed under guid.
template <typename T>
T* Locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<T*>(interface);
}

}  // namespace

bool IsRecoveryNeeded() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return Read(u"OsRecoveryNeeded", gZkRecoveryVariableGuid, &data, &size) && FirstByteSet(data.Get(), size);
}

bool GetPendingTrigger(UINT8* type) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return Read(u"OsRecoveryPendingTrigger", gZkRecoveryVariableGuid, &data, &size) &&
         PendingTriggerFromData(data.Get(), size, type);
}

bool HasFactoryFeature() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return Read(u"FactoryConfig", gZkFactoryVariableGuid, &data, &size) && FactoryFeatureFromData(data.Get(), size);
}

bool IsAndroidBuild() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  // Byte 0 must be exactly 1; another nonzero value does not count, unlike in FirstByteSet. The
  // order of the tests matters, as data[0] may be read only after a successful read of at least
  // one byte.
  const bool android = Read(u"AndroidSupport", gZkVendorVariableGuid, &data, &size) && size >= 1 && data[0] == 1;
  return android && HasFactoryFeature();
}

bool IsFactoryMode() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  // A flags variable with byte 24 clear does not rule out an Android build.
  if (Read(u"FactoryConfigFlags", gZkFactoryVariableGuid, &data, &size) && FactoryModeFromFlags(data.Get(), size)) {
    return true;
  }
  return IsAndroidBuild();
}

// An unreadable variable allows AED. A readable one allows it only when byte 0 is nonzero.
bool IsAedAllowed() {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  if (!Read(u"AEDFactoryConfigFlags", gAedFactoryConfigVariableGuid, &data, &size)) {
    return true;
  }
  return FirstByteSet(data.Get(), size);
}

bool IsAedActive() {
  if (!IsAedAllowed()) {
    return false;
  }
  // Has to start as null, because LocateEmbeddedDevice refuses a pointer that is already set.
  EmbeddedRecoveryDeviceProtocol* device = nullptr;
  return !EFI_ERROR(LocateEmbeddedDevice(&device)) && device->IsPresent != nullptr && device->IsPresent();
}

EFI_STATUS ReadCprRecord(CprRecord* record) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const EFI_STATUS status = ReadVariable(u"ZkCpr", gZkVendorVariableGuid, &data, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  // A record cut short keeps the bytes it has; it is never read beyond its end.
  return CprFromData(data.Get(), size, record) ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

// An unreadable record allows network recovery, but a short one does not: a one-byte record holds
// only Enabled, CprFromData leaves RecoverFromNetwork at 0, and the answer is false.
bool IsNetworkRecoveryAllowed() {
  CprRecord cpr{};
  return EFI_ERROR(ReadCprRecord(&cpr)) || cpr.RecoverFromNetwork != 0;
}

EFI_STATUS GetRecoveryConfigFlags(RecoveryFlagsBlock* block) {
  auto* settings = Locate<RecoverySettingsProtocol>(gRecoverySettingsProtocolGuid);
  if (settings == nullptr) {
    return EFI_NOT_FOUND;
  }
  PoolPtr<RecoveryFlagsBlock> flags = AllocatePoolAs<RecoveryFlagsBlock>(sizeof(RecoveryFlagsBlock));
  if (!flags) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS status = settings->GetConfigFlags(flags.Get(), sizeof(RecoveryFlagsBlock));
  // The block is copied out after a failed call too, so a caller has to check the status before it
  // uses the bits, as IsEmbeddedRecoveryAllowed does.
  CopyMem(block, flags.Get(), sizeof(RecoveryFlagsBlock));
  return status;
}

// The AED permission comes first and cannot be overridden by the flags. If the flags cannot be
// obtained the answer is true; otherwise one bit of the first byte decides.
bool IsEmbeddedRecoveryAllowed() {
  if (!IsAedAllowed()) {
    return false;
  }
  RecoveryFlagsBlock block{};
  if (EFI_ERROR(GetRecoveryConfigFlags(&block))) {
    return true;
  }
  return (block.Bits[0] & RECOVERY_CONFIG_EMBEDDED_ALLOWED) != 0;
}

// Three checks in a fixed order: an installed pending marker rules Fast Boot out, then the CMOS
// bit must be set, and then the boot state service may still overrule the bit.
bool IsFastBootInEffect() {
  void* marker = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gRecoveryPendingMarkerGuid, nullptr, &marker))) {
    return false;
  }
  if ((common::ReadCmos(common::kCmosFastBootIndex) & common::kCmosFastBootBit) == 0) {
    return false;
  }
  auto* bootState = Locate<BootStateProtocol>(gBootStateProtocolGuid);
  // Without the service, or when GetState fails, the CMOS bit alone decides. A state that can be
  // read and is not BOOT_STATE_FAST_BOOT gives false although the bit is set.
  if (bootState == nullptr) {
    return true;
  }
  UINT32 state = BOOT_STATE_PRESET;
  if (EFI_ERROR(bootState->GetState(&state))) {
    return true;
  }
  return state == BOOT_STATE_FAST_BOOT;
}

bool IsUnattendedMode() { return common::IsUnattendedModeActive(); }

EFI_STATUS LocateEmbeddedDevice(EmbeddedRecoveryDeviceProtocol** device) {
  if (device == nullptr || *device != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gEmbeddedDevice == nullptr) {
    void* interface = nullptr;
    const EFI_STATUS status = gBS->LocateProtocol(&gEmbeddedRecoveryDeviceProtocolGuid, nullptr, &interface);
    if (EFI_ERROR(status)) {
      return status;
    }
    gEmbeddedDevice = static_cast<EmbeddedRecoveryDeviceProtocol*>(interface);
  }
  *device = gEmbeddedDevice;
  return EFI_SUCCESS;
}

EFI_STATUS GetEmbeddedDevicePath(EFI_DEVICE_PATH_PROTOCOL** path) {
  if (path == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gEmbeddedDevicePath == nullptr) {
    void* interface = nullptr;
    const EFI_STATUS status = gBS->LocateProtocol(&gEmbeddedRecoveryDevicePathProtocolGuid, nullptr, &interface);
    if (EFI_ERROR(status)) {
      return status;
    }
    gEmbeddedDevicePath = static_cast<EmbeddedRecoveryDevicePathProtocol*>(interface);
  }
  // Only the interface pointer is cached; the path itself is asked for on each call.
  return gEmbeddedDevicePath->GetDevicePath(path);
}

}  // namespace zk::recovery
